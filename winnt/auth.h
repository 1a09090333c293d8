#pragma once
namespace qrn {
struct authRecord {
    int uid;
    int gid;
    char user[40];
    int kind;
    struct {
        int len;
        char *data;
    } kvauthData;
    int options;
};
}  // namespace qrn
