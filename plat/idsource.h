// Where the stand-in learns who the process is beyond the operating system. A shipped program
// installs nothing: its user, its token and its session are the operating system's, and a child
// started under another user's token runs as its creator. The test kit (plat/testkit/, linked
// only into the tests and the helper programs) installs a source that its fixtures, and the
// children they start, can steer.
#pragma once

#include <string>
#include <vector>

#include "plat/core.h"

namespace plat::detail {

struct IdentitySource {
    // The running account's name in place of the operating system's; empty for none.
    std::string (*userName)();
    // True when the process plays the built-in SYSTEM account.
    bool (*isSystem)();
    // The session of the process token; false for none.
    bool (*sessionId)(DWORD *session);
    // Puts into a child's environment block what makes the child the token's account (`sid`,
    // named `account`) in the token's session.
    void (*childIdentity)(const std::string &sid, const std::string &account, DWORD session,
                          std::vector<std::string> *envs);
};

// Installs the source (NULL: none) for the rest of the process.
void setIdentitySource(const IdentitySource *source);
// The installed source, or NULL.
const IdentitySource *identitySource();

}  // namespace plat::detail
