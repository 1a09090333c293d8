// Password texts kept by the master: fetching, checking, storing and removing them through the
// load daemons of the master candidates, and the session password prompt.
#pragma once

namespace qrn {

// The user's stored password text from the master candidates: a malloc'd 65-byte buffer the
// caller zeroes and frees; NULL when there is none (qnerrno 119 when the user has no entry) or
// it cannot be had.
char *getPassword(const char *user);

}  // namespace qrn
