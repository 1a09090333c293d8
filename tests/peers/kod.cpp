// A fake load information daemon on loopback. One datagram socket per simulated host, all on one
// port P (chosen by binding 127.0.0.1:0), and a stream listener on the same port for every host
// that answers. It prints P on stdout, runs until its standard input closes, records every message
// and answers as its script says. It encodes and decodes with libtirpc directly, at the peer
// version the script names, so that it can also speak older layouts.
//   kod --script FILE --record FILE [--strict]
// Script lines:
//   host ADDR silent|scripted
//   act ADDR CODE|* [stale] [isv] [delay=MS] [from=ADDR] ACTION
//   ACTION: reply RCODE VERSION HEX|-       a raw body
//           string RCODE VERSION TEXT       one XDR string ("" for -)
//           master NAME IPV4 PORT|P         wrong master (code 2) naming NAME
//           minfo NAME IPV4 PORT|P          the same record as a success (code 1)
//           conf VERSION TEXT               a configuration file reply (\n in TEXT is a newline)
//           drop | tclose | tshort | tlong
// The queue of one host and code is used in order; its last action repeats. A host with no
// matching action answers code 1 with an empty body. Record lines:
//   MS udp|tcp LOCAL SRC CODE SEQ VERSION R8 R16 LEN FLAGS BODYHEX [bad-header]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Plays several hosts that share one port number, each answering requests as a script directs.
// main binds the sockets, queues the scripted actions per host and then polls in a single thread,
// handing datagrams to onDatagram and stream connections to onConnection. Both decode the header,
// record the request, pick the next action and build the answer with message. The globals strict,
// rec and port are set by main before the helpers rely on them. Because there is one thread, a
// delay or an open connection on one host holds up all the others.
bool strict = false;
FILE *rec = nullptr;
// Zero means not chosen yet, which keeps the binding loop in main going. parseAction also reads it
// to replace P, so act lines can only be parsed once it is settled.
int port = 0;

// One scripted answer. The defaults of code, version and body describe a plain success with no
// body; kinds such as drop or tclose leave them untouched and are acted on by kind alone. stale
// and from affect datagrams only, as onConnection does not look at them.
struct Action {
    bool stale = false, isv = false;
    int delayMs = 0;
    std::string from;
    std::string kind;  // reply string master conf drop tclose tshort tlong
    int code = 1, version = 34;
    std::vector<char> body;
};

// Holds plain descriptors with no destructor, so copies share them and main closes them by hand
// when a binding attempt fails. tcp stays -1 for a host that is not scripted, and the poll loop
// then leaves it out.
struct Host {
    std::string addr;
    bool scripted = false;
    int udp = -1, tcp = -1;
    // Keyed by the request code in decimal text, or "*". next uses the same keys, so each queue
    // advances on its own.
    std::map<std::string, std::vector<Action>> queues;
    std::map<std::string, size_t> next;
};

std::vector<Host> hosts;
// Filled on first use and kept until the process ends. These sockets get a port of their own from
// the kernel, so such a reply differs from the host in port as well as address.
std::map<std::string, int> fromSockets;  // other-address senders

// Monotonic time: differences between record lines are meaningful even if the system clock is
// changed, but a value is not a time of day.
long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::vector<char> unhex(const std::string &s) {
    std::vector<char> out;
    // Takes whole pairs only, so an odd last digit is dropped: "0a1" gives the single byte 0x0a.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<char>(std::strtol(s.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// The body bytes of one encoder run over a large scratch buffer.
template <class F>
std::vector<char> encode(F f) {
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    f(&x);
    // The stream position is the encoded length, XDR padding included, so the scratch buffer
    // shrinks to exactly the bytes written.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

// Yields a length word, the text and zero padding to a multiple of four: "abc" becomes 00000003
// 61626300. An empty text still takes four bytes, unlike an empty body.
std::vector<char> xdrString(const std::string &text) {
    return encode([&](XDR *x) {
        char *p = const_cast<char *>(text.c_str());
        xdr_string(x, &p, 1 << 15);
    });
}

std::vector<char> masterInfo(const std::string &name, const std::string &ip, int tcpPort) {
    return encode([&](XDR *x) {
        char *p = const_cast<char *>(name.c_str());
        xdr_string(x, &p, 64);
        in_addr a{};
        inet_pton(AF_INET, ip.c_str(), &a);
        xdr_opaque(x, reinterpret_cast<char *>(&a), 4);
        std::uint16_t n = htons(static_cast<std::uint16_t>(tcpPort));
        xdr_opaque(x, reinterpret_cast<char *>(&n), 2);
    });
}

// The text length appears twice, once as its own integer and once as the prefix of the string, and
// the string is left out when the text is empty. At version 34 the text "ab" gives 12 + 4 + 8 + 4
// = 28 bytes, and an empty text gives 20.
std::vector<char> confReply(int version, const std::string &text) {
    return encode([&](XDR *x) {
        char name[] = "qrn.conf";
        char *p = name;
        xdr_string(x, &p, 256);
        int len = static_cast<int>(text.size());
        xdr_int(x, &len);
        if (len > 0) {
            char *c = const_cast<char *>(text.c_str());
            xdr_string(x, &c, ~0u);
        }
        // Layouts below version 18 end after the text; later ones carry a count, sent here as zero
        // entries.
        if (version >= 18) {
            int count = 0;
            xdr_int(x, &count);
        }
    });
}

std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only this one pair is translated, and any other backslash is copied as it is. Two
        // backslashes followed by n therefore give a backslash and a newline.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Expects the stream to stand just after the code field. Modifiers may come in any order, and the
// first word that is not one becomes the kind and ends the loop, so a modifier placed after the
// kind is not seen as one.
Action parseAction(std::istringstream &in) {
    Action a;
    std::string w;
    while (in >> w) {
        if (w == "stale") {
            a.stale = true;
        } else if (w == "isv") {
            a.isv = true;
        } else if (w.rfind("delay=", 0) == 0) {
            a.delayMs = std::atoi(w.c_str() + 6);
        } else if (w.rfind("from=", 0) == 0) {
            a.from = w.substr(5);
        } else {
            a.kind = w;
            break;
        }
    }
    if (a.kind == "reply") {
        std::string hex;
        in >> a.code >> a.version >> hex;
        // The dash stands for an empty body because stream extraction cannot read an empty word.
        if (hex != "-") a.body = unhex(hex);
    } else if (a.kind == "string") {
        std::string text;
        in >> a.code >> a.version >> text;
        a.body = xdrString(text == "-" ? "" : text);
    } else if (a.kind == "master" || a.kind == "minfo") {
        std::string name, ip, p;
        in >> name >> ip >> p;
        a.code = a.kind == "master" ? 2 : 1;
        a.body = masterInfo(name, ip, p == "P" ? port : std::atoi(p.c_str()));
    } else if (a.kind == "conf") {
        std::string rest;
        in >> a.version;
        std::getline(in, rest);
        // getline starts right behind the version number, so the one separating space is removed.
        // Further leading spaces belong to the text.
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        a.code = 1;
        a.body = confReply(a.version, unescape(rest));
    }
    return a;
}

// The zero defaults matter: a datagram too short to decode is recorded with zeros and answered as
// code 0. pid and check stay zero unless strict is set.
struct Header {
    unsigned code = 0, seq = 0, version = 0, r8 = 0, r16 = 0, length = 0, flags = 0, pid = 0,
             check = 0;
};

size_t headerSize() {
    return strict ? 24 : 16;
}

// A check mismatch returns false only after h is filled, so the caller can still record the fields
// and answer with the right sequence. Too short an input leaves h as it was.
bool decodeHeader(const char *buf, size_t n, Header *h) {
    if (n < headerSize()) return false;
    XDR x;
    xdrmem_create(&x, const_cast<char *>(buf), static_cast<u_int>(headerSize()), XDR_DECODE);
    u_int w[6] = {0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < headerSize() / 4; ++i) xdr_u_int(&x, &w[i]);
    xdr_destroy(&x);
    // For example, a first word of 0x001B0005 is code 27 with sequence 5, and a second word of
    // 0x22000000 is version 34.
    h->code = w[0] >> 16;
    h->seq = w[0] & 0xFFFF;
    h->version = w[1] >> 24;
    h->r8 = (w[1] >> 16) & 0xFF;
    h->r16 = w[1] & 0xFFFF;
    h->length = w[2];
    h->flags = w[3];
    h->pid = w[4];
    h->check = w[5];
    // Must match the formula in message. With words 0x00010005, 0x22000000, 0, 0 and pid 0 the
    // check is 0x22010005.
    if (strict && h->check != ((w[0] ^ w[2] ^ w[4]) | (w[1] ^ w[3]))) return false;
    return true;
}

// lengthWord is separate from body so that tshort and tlong can announce a length that differs
// from what is sent.
std::vector<char> message(unsigned code, unsigned seq, unsigned version,
                          const std::vector<char> &body, unsigned lengthWord) {
    std::vector<char> buf(24);
    XDR x;
    xdrmem_create(&x, buf.data(), 24, XDR_ENCODE);
    u_int w0 = (code & 0xFFFF) << 16 | (seq & 0xFFFF), w1 = version << 24, w2 = lengthWord, w3 = 0,
          pid = 0;
    xdr_u_int(&x, &w0);
    xdr_u_int(&x, &w1);
    xdr_u_int(&x, &w2);
    xdr_u_int(&x, &w3);
    if (strict) {
        u_int check = (w0 ^ w2 ^ pid) | (w1 ^ w3);
        xdr_u_int(&x, &pid);
        xdr_u_int(&x, &check);
    }
    // The buffer has room for the larger header; cutting it to the 16 or 24 bytes encoded makes
    // the body follow directly.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    buf.insert(buf.end(), body.begin(), body.end());
    return buf;
}

std::string addrText(const sockaddr_storage &ss, bool withPort) {
    char text[INET6_ADDRSTRLEN] = "?";
    int p = 0;
    if (ss.ss_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        p = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto *in = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        p = ntohs(in->sin6_port);
    }
    return withPort ? std::string(text) + ":" + std::to_string(p) : std::string(text);
}

void record(const char *transport, const std::string &local, const sockaddr_storage &src,
            const Header &h, const char *body, size_t n, bool good) {
    std::fprintf(rec, "%lld %s %s %s %u %u %u %u %u %u %u ", nowMs(), transport, local.c_str(),
                 addrText(src, true).c_str(), h.code, h.seq, h.version, h.r8, h.r16, h.length,
                 h.flags);
    for (size_t i = 0; i < n; ++i) std::fprintf(rec, "%02x", static_cast<unsigned char>(body[i]));
    // The dash keeps the number of fields constant when there is no body.
    if (n == 0) std::fprintf(rec, "-");
    std::fprintf(rec, "%s\n", good ? "" : " bad-header");
    // Flushed per line so that a test can read the file while the daemon is still running.
    std::fflush(rec);
}

// An exact code wins over "*". Since the last action repeats, an exact queue never runs out and
// never falls through to "*". With two actions A and B, successive calls give A, B, B. Datagrams
// and stream requests to one host draw from the same queues.
Action pick(Host &host, unsigned code) {
    for (std::string key : {std::to_string(code), std::string("*")}) {
        auto it = host.queues.find(key);
        if (it == host.queues.end() || it->second.empty()) continue;
        size_t &i = host.next[key];
        Action a = it->second[i < it->second.size() ? i : it->second.size() - 1];
        if (i < it->second.size()) ++i;
        return a;
    }
    return Action{false, false, 0, "", "reply", 1, 34, {}};
}

int bindOn(const std::string &addr, int type, int p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    int s = socket(AF_INET, type, 0);
    int on = 1;
    // Lets a listener bind while old connections on the port linger. It is not set for datagram
    // sockets, where it could let two sockets share a port and hide the clash that main looks for.
    if (type == SOCK_STREAM) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        (type == SOCK_STREAM && listen(s, 8) < 0)) {
        close(s);
        return -1;
    }
    return s;
}

void onDatagram(Host &host) {
    std::vector<char> buf(65536);
    sockaddr_storage src{};
    socklen_t len = sizeof src;
    ssize_t n =
        recvfrom(host.udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&src), &len);
    if (n <= 0) return;
    Header h;
    bool good = decodeHeader(buf.data(), static_cast<size_t>(n), &h);
    size_t hs = headerSize();
    // The subtraction cannot wrap, because decodeHeader has already refused anything shorter than
    // a header and the chain stops there.
    good = good && h.version == 34 && h.r8 == 0 && h.r16 == 0 && h.length == n - hs;
    record("udp", host.addr, src, h, buf.data() + (n > static_cast<ssize_t>(hs) ? hs : n),
           n > static_cast<ssize_t>(hs) ? static_cast<size_t>(n) - hs : 0, good);
    // Comes after the recording, so silent hosts log their requests too.
    if (!host.scripted) return;
    Action a = pick(host, h.code);
    // pick has already advanced, so a dropped request uses up its place in the queue and a resend
    // gets the next action.
    if (a.kind == "drop") return;
    if (a.delayMs > 0) usleep(static_cast<useconds_t>(a.delayMs) * 1000);
    std::vector<char> reply;
    // A request without the lowest flag bit gets code 27 and no body instead of the scripted
    // answer. The queue has moved on by then, so a repeat with the bit set gets the following
    // action, or this same one if it is the last.
    if (a.isv && !(h.flags & 1))
        reply = message(27, h.seq, 34, {}, 0);
    else
        reply = message(static_cast<unsigned>(a.code), h.seq, static_cast<unsigned>(a.version),
                        a.body, static_cast<unsigned>(a.body.size()));
    int out = host.udp;
    if (!a.from.empty()) {
        auto it = fromSockets.find(a.from);
        if (it == fromSockets.end())
            it = fromSockets.emplace(a.from, bindOn(a.from, SOCK_DGRAM, 0)).first;
        out = it->second;
    }
    if (a.stale) {
        std::vector<char> other = reply;
        // Byte 2 is the high byte of the sequence, so sequence 5 turns into 0x4005. This copy is
        // sent before the real reply, so the client has to pass over it.
        other[2] = static_cast<char>(other[2] ^ 0x40);  // another sequence
        sendto(out, other.data(), other.size(), 0, reinterpret_cast<sockaddr *>(&src), len);
    }
    sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&src), len);
}

// A stream may deliver a message in pieces, hence the loop. A length of zero succeeds without
// reading, which is what a request with no body needs.
bool readAll(int fd, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, buf + got, n - got);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// Serves several requests on one connection, until the peer closes, five seconds pass without
// data, or an action ends it.
void onConnection(Host &host) {
    sockaddr_storage src{};
    socklen_t len = sizeof src;
    int c = accept(host.tcp, reinterpret_cast<sockaddr *>(&src), &len);
    if (c < 0) return;
    for (;;) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        std::vector<char> hb(headerSize());
        if (!readAll(c, hb.data(), hb.size())) break;
        Header h;
        bool good = decodeHeader(hb.data(), hb.size(), &h);
        // Checked before the allocation, since the length comes from the peer. A larger request
        // closes the connection and leaves no record line.
        if (h.length > (1u << 20)) break;
        std::vector<char> body(h.length);
        if (!readAll(c, body.data(), body.size())) break;
        // The length needs no comparison here, unlike for datagrams, because exactly that many
        // body bytes were read.
        good = good && h.version == 34 && h.r8 == 0 && h.r16 == 0;
        record("tcp", host.addr, src, h, body.data(), body.size(), good);
        Action a = pick(host, h.code);
        if (a.delayMs > 0) usleep(static_cast<useconds_t>(a.delayMs) * 1000);
        if (a.kind == "drop" || a.kind == "tclose") break;
        std::vector<char> reply;
        // tshort announces 8 bytes but sends 3, and tlong announces a huge body and sends none.
        // Both take precedence over isv.
        if (a.kind == "tshort")
            reply = message(1, h.seq, 34, {0, 0, 0}, 8);
        else if (a.kind == "tlong")
            reply = message(1, h.seq, 34, {}, 536870913u);
        else if (a.isv && !(h.flags & 1))
            reply = message(27, h.seq, 34, {}, 0);
        else
            reply = message(static_cast<unsigned>(a.code), h.seq, static_cast<unsigned>(a.version),
                            a.body, static_cast<unsigned>(a.body.size()));
        if (write(c, reply.data(), reply.size()) < 0) break;
        // Closing is part of both cases: the client sees the stream end before the announced body
        // is complete.
        if (a.kind == "tshort" || a.kind == "tlong") break;
    }
    close(c);
}

}  // namespace

int main(int argc, char **argv) {
    const char *script = nullptr, *recordPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--script") && i + 1 < argc)
            script = argv[++i];
        else if (!std::strcmp(argv[i], "--record") && i + 1 < argc)
            recordPath = argv[++i];
        else if (!std::strcmp(argv[i], "--strict"))
            strict = true;
    }
    if (!script || !recordPath) return 2;
    rec = std::fopen(recordPath, "w");
    if (!rec) return 2;
    // Kept in memory because each binding attempt goes through the host lines again, and the act
    // lines are read in a later pass.
    std::vector<std::string> lines;
    {
        std::ifstream in(script);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    // The port: bound on 127.0.0.1 first, then the same number on the other hosts; a clash
    // there starts again with a new number.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        hosts.clear();
        bool ok = true;
        int chosen = 0;
        for (const auto &l : lines) {
            std::istringstream in(l);
            std::string w, addr, mode;
            in >> w;
            if (w != "host") continue;
            in >> addr >> mode;
            Host h;
            h.addr = addr;
            h.scripted = mode == "scripted";
            // chosen is 0 for the first host line, so the kernel picks a number there, and each
            // later host must get that same number.
            h.udp = bindOn(addr, SOCK_DGRAM, chosen);
            if (h.udp < 0) {
                ok = false;
                break;
            }
            if (chosen == 0) {
                sockaddr_in a{};
                socklen_t len = sizeof a;
                getsockname(h.udp, reinterpret_cast<sockaddr *>(&a), &len);
                chosen = ntohs(a.sin_port);
            }
            if (h.scripted && (h.tcp = bindOn(addr, SOCK_STREAM, chosen)) < 0) {
                // This host is not in hosts yet, so the cleanup below would not reach its socket.
                close(h.udp);
                ok = false;
                break;
            }
            hosts.push_back(h);
        }
        if (ok) {
            port = chosen;
        } else {
            for (auto &h : hosts) {
                close(h.udp);
                if (h.tcp >= 0) close(h.tcp);
            }
        }
    }
    // Also reached when the script has no host line, as no number is ever chosen then.
    if (port == 0) return 3;
    for (const auto &l : lines) {
        std::istringstream in(l);
        std::string w, addr, code;
        in >> w;
        if (w != "act") continue;
        in >> addr >> code;
        Action a = parseAction(in);
        // An action for an address without a host line is ignored.
        for (auto &h : hosts)
            if (h.addr == addr) h.queues[code].push_back(a);
    }
    // Printed only when all sockets are bound and all actions queued, so a reader of this line can
    // send at once. The flush is needed because output to a pipe is buffered.
    std::printf("%d\n", port);
    std::fflush(stdout);
    for (;;) {
        std::vector<pollfd> fds;
        // Runs parallel to fds: the host index, and whether the entry is its stream listener.
        // Standard input gets a placeholder at index 0 so that the positions match.
        std::vector<std::pair<size_t, bool>> who;
        fds.push_back({0, POLLIN, 0});
        who.push_back({0, false});
        for (size_t i = 0; i < hosts.size(); ++i) {
            fds.push_back({hosts[i].udp, POLLIN, 0});
            who.push_back({i, false});
            if (hosts[i].tcp >= 0) {
                fds.push_back({hosts[i].tcp, POLLIN, 0});
                who.push_back({i, true});
            }
        }
        if (poll(fds.data(), fds.size(), 10000) < 0) return 4;
        // Any event counts, not just POLLIN, because a closed pipe may report only a hangup. Bytes
        // that do arrive are discarded; end of input ends the daemon with status 0.
        if (fds[0].revents) {
            char c;
            if (read(0, &c, 1) <= 0) return 0;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            if (who[i].second)
                onConnection(hosts[who[i].first]);
            else
                onDatagram(hosts[who[i].first]);
        }
    }
}
