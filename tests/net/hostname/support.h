// Test support for the host-name service: a fresh directory per test, captured log lines and a
// set-up record pointing at the directory.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "net/ns.h"

namespace nstest {

// The static inside an inline function is one object for the whole program, so each source file
// that includes this header sees the same list, built on first use.
inline std::vector<std::string> &logLines() {
    static std::vector<std::string> lines;
    return lines;
}

inline std::mutex &logMutex() {
    static std::mutex m;
    return m;
}

// The hook runs inside the library: under the allocation-failure seam a line it cannot store is
// dropped, never thrown through the library.
inline void captureLog(int level, const char *text) noexcept {
    std::lock_guard<std::mutex> g(logMutex());
    try {
        // An entry is the level, a space and the text: level 2 with "x" is stored as "2 x", so one
        // substring can match both.
        logLines().push_back(std::to_string(level) + " " + text);
    } catch (...) {
    }
}

inline bool logged(const std::string &part) {
    for (const auto &l : logLines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

inline sockaddr_storage addr(const char *text) {
    sockaddr_storage ss{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        // The test is marked as failed but goes on, and the caller gets a zeroed address whose
        // family is still 0.
        ADD_FAILURE() << "bad address " << text;
    }
    return ss;
}

inline const sockaddr *sa(const sockaddr_storage &ss) {
    return reinterpret_cast<const sockaddr *>(&ss);
}

inline std::string text(const addrinfo *n) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (!n || !n->ai_addr) return "";
    // Any family other than AF_INET is read as IPv6, and the buffer is sized for the longer IPv6
    // form.
    if (n->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(n->ai_addr)->sin_addr, buf,
                  sizeof buf);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(n->ai_addr)->sin6_addr, buf,
                  sizeof buf);
    return buf;
}

// Address texts of a chain in order.
inline std::string texts(const addrinfo *chain) {
    std::string out;
    for (const addrinfo *n = chain; n; n = n->ai_next) {
        if (!out.empty()) out += " ";
        out += text(n);
    }
    return out;
}

class Dir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qrn-ns-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        conf = root + "/conf";
        ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
        setenv("PLAT_ROOT", root.c_str(), 1);
        unsetenv("VIRTUAL_HOSTNAME");
        logLines().clear();
        // Starting from an empty record keeps one test's settings out of the next. The record
        // holds a raw pointer into conf, so conf must not be changed while params is in use.
        params = qrn::nsParams{};
        params.hostsDirectory = conf.c_str();
        params.logFunc = captureLog;
        // 0xE is binary 1110: bits 1 to 3 are set and bit 0 is clear.
        params.logMask = 0xE;
        qrn::ns_initErrorSlot_();
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + root + "'";
        (void)std::system(cmd.c_str());
    }
    void write(const std::string &path, const std::string &content) {
        // Binary mode keeps the bytes as given, and truncation replaces what an earlier write left
        // there.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
    }
    std::string read(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void copyFixtureHosts() {
        write(conf + "/hosts",
              read(std::string(QRN_SOURCE_DIR) + "/tests/fixtures/hostname/hosts"));
    }
    std::string root, conf;
    qrn::nsParams params{};
};

}  // namespace nstest
