// Small helpers for the codec tests: encode into a byte vector, decode from one, run the Python
// xdrlib encoder as an independent oracle.
#pragma once

#include <rpc/xdr.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qrntest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const std::string &text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

// Encodes with fn into a buffer of `size` bytes; returns the bytes, or nothing when fn failed.
inline bool encode(const std::function<bool(XDR *)> &fn, Bytes *out, unsigned size = 65536) {
    std::vector<char> buf(size, '\x55');
    XDR x;
    xdrmem_create(&x, buf.data(), size, XDR_ENCODE);
    const bool ok = fn(&x);
    const unsigned pos = xdr_getpos(&x);
    xdr_destroy(&x);
    out->assign(buf.begin(), buf.begin() + pos);
    return ok;
}

inline bool decode(const Bytes &in, const std::function<bool(XDR *)> &fn,
                   unsigned *consumed = nullptr) {
    std::vector<char> buf(in.begin(), in.end());
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    const bool ok = fn(&x);
    if (consumed) *consumed = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok;
}

inline bool freeMode(const std::function<bool(XDR *)> &fn) {
    char dummy[8];
    XDR x;
    xdrmem_create(&x, dummy, sizeof dummy, XDR_FREE);
    const bool ok = fn(&x);
    xdr_destroy(&x);
    return ok;
}

// Runs a Python snippet that prints the hex of an xdrlib.Packer's buffer `p`.
inline Bytes pythonXdr(const std::string &body) {
    std::string script =
        "import warnings\nwarnings.simplefilter('ignore')\nimport xdrlib\np = xdrlib.Packer()\n" +
        body + "\nprint(p.get_buffer().hex())\n";
    std::string cmd = "python3 -c \"$QRNTEST_PY\"";
    setenv("QRNTEST_PY", script.c_str(), 1);
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return {};
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    pclose(f);
    return hex(out);
}

}  // namespace qrntest
