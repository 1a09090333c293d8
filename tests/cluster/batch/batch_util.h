// A fully filled submission request and its expected wire form written with Python's xdrlib, so
// that the field order and the version gates are checked against one independent table.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "cluster/submit.h"
#include "tests/net/xdr/xdr_util.h"

namespace qrntest {

// Zeroes the rest of the header, so tests that use it vary nothing but the version. The value must
// fit in 8 bits.
inline qrn::QRNHeader version(int v) {
    qrn::QRNHeader h{};
    h.version = static_cast<std::uint8_t>(v);
    return h;
}

// The copy comes from malloc and belongs to the caller; null stays null, so optional texts can be
// passed straight through.
inline char *dup(const char *s) {
    return s ? strdup(s) : nullptr;
}

// Allocates one slot more than there are texts, so the list also ends in a null pointer. That slot
// is not part of the counts stored beside the lists, such as numF7. The array and its texts are
// separate heap blocks.
inline char **dupList(std::initializer_list<const char *> texts) {
    char **out = static_cast<char **>(std::calloc(texts.size() + 1, sizeof(char *)));
    int i = 0;
    for (const char *t : texts) out[i++] = dup(t);
    return out;
}

// The field must hold null or a malloc pointer, since the old text is freed first. Passing the
// field's own text is fine, because s already holds a copy by then.
inline void setText(char **field, const std::string &s) {
    std::free(*field);
    *field = dup(s.c_str());
}

// Every field set: heap texts and buffers "fN", ints N, times 1000 + N. The request owns all of
// it (malloc memory), so xdr_submitReq in free mode releases it.
inline void fillRequest(qrn::submitReq *r) {
    using namespace qrn;
    // Overwrites any pointers already in the record without freeing them, so a record that was
    // filled before has to go through freeRequest first.
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    char **texts[] = {&r->f4,  &r->f5,  &r->f8,  &r->f12, &r->f13, &r->f21, &r->f35, &r->f36,
                      &r->f37, &r->f40, &r->f41, &r->f42, &r->f43, &r->f45, &r->f46, &r->f47,
                      &r->f49, &r->f50, &r->f51, &r->f52, &r->f53, &r->f55, &r->f57, &r->f61,
                      &r->f62, &r->f67, &r->f69, &r->f70, &r->f71, &r->f72, &r->f74, &r->f78};
    // Runs parallel to texts: entry i names the field at position i. Both lists have 32 entries
    // and must change together, or a field gets another one's text and the comparison with the
    // wire form fails.
    const int numbers[] = {4,  5,  8,  12, 13, 21, 35, 36, 37, 40, 41, 42, 43, 45, 46, 47,
                           49, 50, 51, 52, 53, 55, 57, 61, 62, 67, 69, 70, 71, 72, 74, 78};
    for (std::size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i)
        *texts[i] = dup(("f" + std::to_string(numbers[i])).c_str());
    struct {
        char *area;
        int n;
    } buffers[] = {{r->f10, 10}, {r->f17, 17}, {r->f18, 18}, {r->f19, 19},
                   {r->f20, 20}, {r->f22, 22}, {r->f23, 23}, {r->f25, 25},
                   {r->f29, 29}, {r->f30, 30}, {r->f33, 33}};
    for (auto &b : buffers) std::snprintf(b.area, 8, "f%d", b.n);
    r->options = 0x80000001u;
    r->options2 = 2;
    r->options3 = 0x02080003;
    r->numF7 = 2;
    r->f7 = dupList({"f7a", "f7b"});
    // The script writes a count of 12 and the values 90 to 101, so SUBMIT_NINTS has to be 12 for
    // the two forms to agree.
    for (int i = 0; i < SUBMIT_NINTS; ++i) r->f9[i] = 90 + i;
    r->f11 = 11;
    r->f14 = 1014;
    r->f15 = 1015;
    r->f16 = 16;
    r->f24 = 1024;
    r->f26 = 26;
    r->numF28 = 2;
    r->f28 = static_cast<longStrPairEntry *>(std::calloc(2, sizeof(longStrPairEntry)));
    // Members not listed in the braces become zero. The script matches this with a 0 after each
    // entry when entrySet is true.
    r->f28[0] = {dup("a0"), dup("b0"), 280};
    r->f28[1] = {dup("a1"), dup("b1"), 281};
    r->f31 = 1031;
    r->f32 = 32;
    r->f38 = 38;
    r->f39 = 39;
    r->f44 = 44;
    r->f48 = 48;
    r->f54 = {5, dup("abcde")};
    r->f56 = 56;
    r->f58.count = 1;
    r->f58.entries = static_cast<requeueExitValue *>(std::calloc(1, sizeof(requeueExitValue)));
    r->f58.entries[0] = {{1, 2, 3}};
    r->f59 = 59;
    r->f60 = 60;
    // Two pairs are stored, but the wire form counts three: f62 travels as a pair with key 24
    // ahead of keys 1007 and 1033.
    addValuePair(&r->f63, 1007, "kv1007");
    addValuePair(&r->f63, 1033, "kv1033");
    r->f64 = 64;
    r->numF66 = 1;
    r->f66 = dupList({"f66a"});
    r->f68 = {2, dup("xy")};
    r->f73 = {731, 732, 1, dup("f73")};
    r->f75 = static_cast<hostFileInfo *>(std::calloc(1, sizeof(hostFileInfo)));
    r->f75->count = 2;
    r->f75->hosts = dupList({"h1", "h2"});
    r->f75->values = static_cast<std::int32_t *>(std::calloc(2, sizeof(std::int32_t)));
    r->f75->values[0] = 751;
    r->f75->values[1] = 752;
    r->numF77 = 1;
    r->f77 = static_cast<threeStrInt64Entry *>(std::calloc(1, sizeof(threeStrInt64Entry)));
    // The null text goes out as an empty string. The 64-bit value 1 << 31 is written as 0x80000000
    // and then 0, low word first, and its top bit would show up a wrong sign extension.
    r->f77[0] = {770, dup("t1"), nullptr, dup("t3"), std::int64_t{1} << 31, 1077};
}

// Walks the record with the same routine that encodes it, so a field added there is released here
// too. The header is null, so no version is given to this pass.
inline void freeRequest(qrn::submitReq *r) {
    freeMode([&](XDR *x) { return qrn::xdr_submitReq(x, r, nullptr); });
}

// The wire form of fillRequest's record, field by field in the order the peer expects. With
// entrySet false the list entries carry no set of their own (as an older writer sends them).
inline std::string pythonRequest(bool entrySet = true) {
    // The framed helper swaps in a fresh packer, so the same short helpers write into the inner
    // record, and then puts the outer one back. The length in front counts its own 4 bytes: three
    // ints take 12 bytes and are announced as 16. pack_fopaque pads to a multiple of 4, so the 5
    // bytes of "abcde" occupy 8. The order of the calls is the order on the wire, not that of the
    // field numbers.
    return std::string(R"PY(
entry_set = )PY") +
           (entrySet ? "True" : "False") +
           R"PY(
def s(x): p.pack_string(x.encode())
def i(x): p.pack_int(x)
def u(x): p.pack_uint(x)
def framed(fn):
    global p
    outer = p
    p = xdrlib.Packer()
    fn()
    b = p.get_buffer()
    p = outer
    p.pack_uint(len(b) + 4)
    p.pack_fopaque(len(b), b)
def entry(a, b, v):
    s(a); s(b); i(v)
    if entry_set: i(0)
u(0x80000001); s('f5'); s('f8'); i(11)
s('f30'); s('f12'); s('f4'); s('f21'); s('f29'); s('f18'); s('f19'); s('f20')
s('f35'); s('f10')
i(2); s('f7a'); s('f7b')
i(12)
for k in range(12): i(90 + k)
u(1031); u(1014); u(1015); i(32); i(16); i(26); u(1024)
s('f17'); s('f25')
s('f33')
i(2); framed(lambda: entry('a0', 'b0', 280)); framed(lambda: entry('a1', 'b1', 281))
i(0)
s('f36'); s('f37')
i(38); i(39); s('f40'); s('f41')
s('f13'); s('f42'); s('f43'); i(2)
s('f22'); s('f23'); i(44)
s('f45')
s('f49'); s('f50'); s('f46'); s('f47'); i(48)
s('f51')
i(5); p.pack_fopaque(5, b'abcde'); i(0x02080003); s('f52')
i(3); i(24); s('f62'); i(1007); s('kv1007'); i(1033); s('kv1033')
s('f53')
s('f55'); i(56)
s('f57'); i(1); framed(lambda: (i(1), i(2), i(3))); i(59); i(60)
s('f61')
i(64)
i(1); s('f66a'); s('f67'); i(2); p.pack_fopaque(2, b'xy')
s('f69'); s('f70'); s('f71'); s('f72')
i(731); i(732); i(1); s('f73')
s('f74')
framed(lambda: (i(2), s('h1'), s('h2'), i(751), i(752)))
i(1); framed(lambda: (i(770), s('t1'), s(''), s('t3'), u(0x80000000), i(0), u(1077)))
s('f78')
)PY";
}

}  // namespace qrntest
