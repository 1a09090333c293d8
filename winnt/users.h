// Users and groups of the Windows layer.
#pragma once

namespace qrn {

// A passwd record of a product user (static storage, replaced by every lookup).
struct passwdEntry {
    char *name;
    char *password;
    int uid;
    int gid;
    int unused;
    char *gecos;
    char *dir;
    char *shell;
};

}  // namespace qrn
