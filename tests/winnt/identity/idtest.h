// Helpers of the identity and password tests: child processes for process-wide state, files,
// hex texts and the openssl command as an independent cipher.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/base/config/child.h"
#include "tests/support/files.h"

namespace idtest {

// Runs body in a child process and returns the text it reports: the cipher choice, the binding
// of the mapping and the base table are decided once per process.
inline std::string inChild(const std::function<std::string()> &body) {
    bool failed = false;
    std::string out = conftest::inChild(body, &failed);
    if (failed) out += " (child failed)";
    return out;
}

inline void mkdirs(const std::string &dir) {
    for (size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
}

using qrntest::readFile;
using qrntest::writeFile;

inline std::vector<std::uint8_t> unhex(const std::string &hex) {
    std::vector<std::uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const std::uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// `openssl enc <args>` over the bytes: what it wrote, or "" when it failed.
inline std::string opensslEnc(const std::string &args, const std::string &input,
                              const std::string &dir) {
    std::string in = dir + "/openssl.in", out = dir + "/openssl.out";
    writeFile(in, input);
    std::remove(out.c_str());
    std::string cmd = "openssl enc " + args + " -in '" + in + "' -out '" + out + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return "";
    return readFile(out);
}

}  // namespace idtest
