// The test kit's identity source: the user, the SYSTEM role and the session that the fixtures
// set, carried in the environment so that the children the tests start (the helper programs,
// which link the kit too) report them as well. Only the test builds link this file.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plat/idsource.h"
#include "plat/testkit/sec.h"

namespace plat {

namespace {

constexpr char kUser[] = "PLAT_TEST_USER";
constexpr char kSystem[] = "PLAT_TEST_SYSTEM";
constexpr char kSession[] = "PLAT_TEST_SESSION";

std::string userName() {
    const char *v = std::getenv(kUser);
    return v != nullptr ? v : "";
}

bool isSystem() {
    const char *v = std::getenv(kSystem);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

bool sessionId(DWORD *session) {
    const char *v = std::getenv(kSession);
    if (v == nullptr) return false;
    *session = DWORD(std::strtoul(v, nullptr, 10));
    return true;
}

void drop(std::vector<std::string> *envs, const char *name) {
    std::size_t n = std::strlen(name);
    std::erase_if(*envs, [&](const std::string &s) {
        return s.size() > n && s.compare(0, n, name) == 0 && s[n] == '=';
    });
}

void childIdentity(const std::string &sid, const std::string &account, DWORD session,
                   std::vector<std::string> *envs) {
    drop(envs, kSession);
    envs->push_back(std::string(kSession) + "=" + std::to_string(session));
    if (!sid.empty() && sid != "S-1-5-18") {
        drop(envs, kSystem);
        drop(envs, kUser);
        if (!account.empty()) envs->push_back(std::string(kUser) + "=" + account);
    }
}

constexpr detail::IdentitySource kSource{userName, isSystem, sessionId, childIdentity};

// Installed before main, in every program that links the kit.
[[maybe_unused]] const bool g_installed = (detail::setIdentitySource(&kSource), true);

}  // namespace

namespace test {

void setUserName(const char *name) {
    if (name)
        ::setenv(kUser, name, 1);
    else
        ::unsetenv(kUser);
}

void setLocalSystem(bool on) {
    if (on)
        ::setenv(kSystem, "1", 1);
    else
        ::unsetenv(kSystem);
}

}  // namespace test
}  // namespace plat
