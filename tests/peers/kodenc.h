// The fake load daemon's own encoders of the host information and cluster load replies, written
// straight on libtirpc from the wire layout, at an explicit peer version, so that the layouts of
// older daemons can be produced. Nothing here uses the client library.
#pragma once

#include <rpc/xdr.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kodenc {

// Turns plain structs into complete reply bodies, held in memory as XDR bytes. Each reply function
// makes one Writer, appends counts and fields in wire order, and returns a copy of what was
// written. The order of the calls is the layout, because no field carries a tag. Records of
// varying size go through element(), which puts their length in front. Tests on `version` add the
// fields a newer daemon sends, so a lower number gives a shorter reply. Some lists travel without
// a count, so the caller has to keep the vectors consistent with each other.
class Writer {
public:
    // A reply has to fit in 1 MiB. The XDR stream keeps a raw pointer into buf_, so the vector
    // must not be resized or replaced once the stream exists.
    Writer() : buf_(1 << 20) {
        xdrmem_create(&x_, buf_.data(), static_cast<u_int>(buf_.size()), XDR_ENCODE);
    }
    ~Writer() { xdr_destroy(&x_); }
    void i(int v) { xdr_int(&x_, &v); }
    void u(unsigned v) { xdr_u_int(&x_, &v); }
    void f(float v) { xdr_float(&x_, &v); }
    // XDR sends a length word, the bytes, then zeros up to a multiple of four, so "ab" takes 4 + 4
    // = 8 bytes. The length comes from the C string, so text ends at its first NUL. The cast is
    // needed because xdr_string also serves decoding; encoding does not write through the pointer.
    void s(const std::string &t) {
        char *p = const_cast<char *>(t.c_str());
        xdr_string(&x_, &p, 1u << 20);
    }
    // An element: a length word counting itself, then what `body` writes.
    template <class F>
    void element(F body) {
        // The length is known only after the body has run, so a zero holds its place and is
        // overwritten afterwards. A body of one int starting at 0 ends at 8, and the word becomes
        // 8. Positions are locals, so elements can be nested.
        u_int at = xdr_getpos(&x_);
        i(0);
        body();
        u_int end = xdr_getpos(&x_);
        xdr_setpos(&x_, at);
        u(end - at);
        // Without this step back to the end, the next write would land on top of the body.
        xdr_setpos(&x_, end);
    }
    std::vector<char> bytes() {
        // Copies up to the current position; the rest of the 1 MiB is unused space.
        return std::vector<char>(buf_.begin(), buf_.begin() + xdr_getpos(&x_));
    }

private:
    std::vector<char> buf_;
    XDR x_;
};

struct Tables {
    std::vector<std::string> res, types, models;
    // Sent without a count of its own, unlike the three name lists.
    std::vector<float> factors;
};

inline void tables(Writer &w, const Tables &t) {
    // All three counts come before the first name, so the names can follow as one unbroken run.
    w.i(static_cast<int>(t.res.size()));
    w.i(static_cast<int>(t.types.size()));
    w.i(static_cast<int>(t.models.size()));
    for (auto &n : t.res) w.s(n);
    for (auto &n : t.types) w.s(n);
    for (auto &n : t.models) w.s(n);
    for (float v : t.factors) w.f(v);
}

struct Host {
    std::string name;
    unsigned type = 0, model = 0;  // as they travel
    unsigned limit1 = 0, limit2 = 0;
    int limit3 = 0, limit4 = 0, limit5 = 0;
    int resWord = 0;
    // "-" stands for no windows: the string is then left out and the marker bit in the type word
    // stays clear.
    std::string windows = "-";
    std::vector<float> thresholds;
    int flags = 0, rexPriority = 0;
    // `bits` travels behind its count, `bits2` without one.
    std::vector<int> bits, bits2;
    int words[3] = {0, 0, 0};
    std::string address;
    int words2[3] = {0, 0, 0};
    bool topology = false;  // one node: type 2, index 0, attribute 1 = "ab"
    unsigned time = 0;
};

// The host information reply as a daemon of `version` writes it.
inline std::vector<char> hostInfoReply(int version, const Tables &t, const std::vector<Host> &hosts,
                                       int numIndx) {
    Writer w;
    w.i(static_cast<int>(hosts.size()));
    w.i(numIndx);
    w.element([&] { tables(w, t); });
    for (const Host &h : hosts) {
        w.element([&] {
            w.s(h.name);
            bool win = h.windows != "-";
            // The upper half is the type, with 0x8000 announcing that a windows string follows,
            // and the lower half is the model. Type 3 and model 5 with windows give 0x80030005.
            // The type must stay below 0x8000 and the model below 0x10000, or they spill into
            // their neighbours.
            w.u(((h.type | (win ? 0x8000u : 0u)) << 16) | h.model);
            // Two 16-bit limits share a word: limit1 = 10 and limit2 = 20 give 0x0014000A.
            w.u(h.limit2 << 16 | h.limit1);
            w.i(h.resWord);
            if (win) w.s(h.windows);
            for (float v : h.thresholds) w.f(v);
            w.i(h.flags);
            w.i(h.rexPriority);
            w.i(h.limit5);
            w.i(h.limit3);
            w.i(h.limit4);
            if (version >= 4) {
                w.i(static_cast<int>(h.bits.size()));
                for (int b : h.bits) w.i(b);
                // The other two of the three words follow after all the elements, from version 15
                // on.
                w.i(h.words[0]);
            }
            if (version >= 24)
                for (int b : h.bits2) w.i(b);
            if (version >= 26) {
                // From version 26 the flag is sent for every host, 0 when no topology follows.
                w.i(h.topology ? 1 : 0);
                if (h.topology) {
                    w.i(2);
                    w.i(0);
                    w.i(1);
                    w.u(5u << 20 | 1u);
                    w.s("ab");
                    w.i(0);
                }
            }
        });
    }
    // From here on the fields stand outside the elements, one pass over all hosts per group, so a
    // value belongs to a host by its position alone. limit2 is repeated in full because the packed
    // word keeps 16 bits: 70000 appears there as 4464.
    if (version >= 7)
        for (const Host &h : hosts) w.i(static_cast<int>(h.limit2));
    // At version 24 and above these words go out twice, once inside each element and once here.
    if (version >= 14)
        for (const Host &h : hosts)
            for (int b : h.bits2) w.i(b);
    if (version >= 15)
        for (const Host &h : hosts) {
            w.i(h.words[1]);
            w.i(h.words[2]);
        }
    if (version >= 16)
        for (const Host &h : hosts) w.s(h.address);
    if (version >= 18)
        for (const Host &h : hosts)
            for (int v : h.words2) w.i(v);
    // Sent at every version, so its offset depends on which passes ran before it: at version 6 it
    // comes right after the elements.
    for (const Host &h : hosts) w.u(h.time);
    return w.bytes();
}

struct Cluster {
    std::string name, master, manager;
    int ints[10] = {0};  // status, counter 2, counter 3, counter 1, resource / type / model word, 3
    std::vector<std::pair<std::string, int>> admins;
    // The counts are sent as given and not worked out from the vectors, so a count and its words
    // have to be filled in together.
    int nResBits = 0, word = 0, nTypeBits = 0, nModelBits = 0;
    std::vector<int> resBits, typeBits, modelBits;
    std::string resReq, text1, text2;
};

inline std::vector<char> clusterLoadReply(int version, const Tables &t,
                                          const std::vector<Cluster> &clusters) {
    Writer w;
    w.i(static_cast<int>(clusters.size()));
    w.element([&] { tables(w, t); });
    // Everything about a cluster stays inside its element. Newer fields are appended at its end,
    // so the length word grows with the version and no passes follow the loop.
    for (const Cluster &c : clusters) {
        w.element([&] {
            w.s(c.name);
            w.s(c.master);
            w.s(c.manager);
            for (int v : c.ints) w.i(v);
            if (version >= 3) {
                w.i(static_cast<int>(c.admins.size()));
                for (auto &a : c.admins) {
                    w.s(a.first);
                    w.i(a.second);
                }
            }
            auto bits = [&](int n, const std::vector<int> &words) {
                w.i(n);
                for (int b : words) w.i(b);
            };
            if (version >= 4) bits(c.nResBits, c.resBits);
            if (version >= 6) w.i(c.word);
            if (version >= 8) {
                bits(c.nTypeBits, c.typeBits);
                bits(c.nModelBits, c.modelBits);
            }
            if (version >= 9) w.s(c.resReq);
            if (version >= 11) {
                w.s(c.text1);
                w.s(c.text2);
            }
        });
    }
    return w.bytes();
}

struct ResourceDef {
    std::string name, description;
    int valueType = 1, orderType = 0, flags = 0, interval = 0;
};

// The shared information reply (request 8) as a daemon of `version` writes it.
inline std::vector<char> sharedInfo(int version, const std::vector<ResourceDef> &res,
                                    const Tables &t, const std::vector<std::string> &archs,
                                    const std::vector<int> &refs, int numUsrIndx, int numIndx) {
    Writer w;
    w.i(static_cast<int>(res.size()));
    for (const ResourceDef &r : res)
        w.element([&] {
            w.s(r.name);
            w.s(r.description);
            w.i(r.valueType);
            w.i(r.orderType);
            w.i(r.flags);
            w.i(r.interval);
        });
    // Unlike the other two replies, the tables are not wrapped in an element here, and each count
    // stands directly before its own names. The resource names come from `res`, so t.res is not
    // used.
    w.i(static_cast<int>(t.types.size()));
    for (auto &n : t.types) w.s(n);
    w.i(static_cast<int>(t.models.size()));
    for (auto &n : t.models) w.s(n);
    w.i(numUsrIndx);
    w.i(numIndx);
    for (float f : t.factors) w.f(f);
    // Neither list is preceded by a count.
    if (version >= 8) {
        for (auto &a : archs) w.s(a);
        for (int r : refs) w.i(r);
    }
    return w.bytes();
}

struct Instance {
    std::string value;
    std::vector<std::string> hosts;
};
struct SharedResource {
    std::string name;
    std::vector<Instance> instances;
};

// The shared resource reply (request 14).
inline std::vector<char> sharedResReply(const std::vector<SharedResource> &records, int value) {
    Writer w;
    w.i(static_cast<int>(records.size()));
    w.i(value);
    for (const SharedResource &r : records)
        w.element([&] {
            w.s(r.name);
            w.i(static_cast<int>(r.instances.size()));
            // The record's length covers its instances along with their own length words. An
            // instance with value "a" and one host "h" takes 4 + 8 + 4 + 8 = 24 bytes.
            for (const Instance &in : r.instances)
                w.element([&] {
                    w.s(in.value);
                    w.i(static_cast<int>(in.hosts.size()));
                    for (auto &h : in.hosts) w.s(h);
                });
        });
    return w.bytes();
}

inline std::string hex(const std::vector<char> &bytes) {
    std::string out;
    char b[3];
    for (char c : bytes) {
        // The cast keeps a char above 0x7F from being sign-extended: 0x9c prints as "9c" and not
        // as "ffffff9c", which would not fit in b.
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
        out += b;
    }
    return out;
}

}  // namespace kodenc
