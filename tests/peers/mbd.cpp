// A fake master batch daemon on loopback. It prints its ephemeral port on stdout, accepts one
// connection, answers the handshake (1024) when asked, reads one framed request, records what it
// decoded (with libtirpc directly) and answers as told:
//   mbd [--strict] [--bad-check] [--handshake CODE [--handshake-body HEX]] [--record FILE] ACTION
//   ACTION: --reply CODE [BODYHEX] | --silent | --close | --refuse | --partial | --too-long
//           | --short-body | --dribble N | --slow-body MS
//   --slow-body sends a header for an 8-byte body, then the body in three pieces MS apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Plays one scripted conversation and exits. main turns the arguments into an action and its
// values before it opens a socket, then runs straight through accept, optional handshake, one
// request and the chosen answer. Incoming data goes through readHeader and readAll; answers are
// made by header() with a body appended and sent by writeAll. `strict` sets the header size in
// both directions, 24 bytes or 16, so it has to be settled before the first header is read or
// built.
bool strict = false;
bool badCheck = false;  // strict replies carry a check word with one bit flipped

// TCP may deliver fewer bytes than asked for, hence the loop. End of stream and errors both give
// false, even after some bytes have arrived. A size of 0 succeeds without reading, which is how an
// empty request body passes.
bool readAll(int fd, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, buf + got, n - got);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// A write may take part of the buffer, so the rest is sent again from where it stopped. An error
// ends the attempt without a report.
void writeAll(int fd, const char *buf, size_t n) {
    while (n > 0) {
        ssize_t k = write(fd, buf, n);
        if (k <= 0) return;
        buf += k;
        n -= static_cast<size_t>(k);
    }
}

// The header words after unpacking. `pid` and `check` stay 0 for a 16-byte header.
struct Header {
    unsigned code, seq, version, length, flags, pid, check;
};

bool readHeader(int fd, Header *h) {
    char buf[24];
    const size_t size = strict ? 24 : 16;
    if (!readAll(fd, buf, size)) return false;
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(size), XDR_DECODE);
    u_int w[6] = {0, 0, 0, 0, 0, 0};
    // Word 0 holds the code in its upper 16 bits and the sequence number in the lower 16; the top
    // byte of word 1 is the version, so 0x22000000 means version 34. The check word is stored but
    // not compared with anything.
    for (size_t i = 0; i < size / 4; ++i) xdr_u_int(&x, &w[i]);
    xdr_destroy(&x);
    *h = {w[0] >> 16, w[0] & 0xFFFF, w[1] >> 24, w[2], w[3], w[4], w[5]};
    return true;
}

std::vector<char> header(unsigned code, unsigned length) {
    std::vector<char> buf(24);
    XDR x;
    xdrmem_create(&x, buf.data(), 24, XDR_ENCODE);
    u_int w0 = code << 16, w1 = 34u << 24, w2 = length, w3 = 0, pid = 0;
    xdr_u_int(&x, &w0);
    xdr_u_int(&x, &w1);
    xdr_u_int(&x, &w2);
    xdr_u_int(&x, &w3);
    if (strict) {
        // With code 0 and length 4 the left part is 4 and the right part 0x22000000, so the check
        // is 0x22000004. --bad-check turns that into 0x22000104.
        u_int check = (w0 ^ w2 ^ pid) | (w1 ^ w3);
        if (badCheck) check ^= 0x100;
        xdr_u_int(&x, &pid);
        xdr_u_int(&x, &check);
    }
    // The position is 16 or 24 here, so a short header loses its two unused words.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

std::vector<char> unhex(const char *s) {
    std::vector<char> out;
    // Stops at the first incomplete pair, so "0a1" gives the single byte 0x0a. s[i] is tested
    // first, so s[i + 1] is never read beyond the terminator.
    for (size_t i = 0; s[i] && s[i + 1]; i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        out.push_back(static_cast<char>(std::strtoul(b, nullptr, 16)));
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    // -1 means no handshake step, since 0 is itself a code that can be sent.
    int handshake = -1;
    const char *record = nullptr;
    std::string action = "--silent";
    int replyCode = 0;
    std::vector<char> body;
    std::vector<char> handshakeBody;
    int dribble = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--strict") {
            strict = true;
        } else if (a == "--bad-check") {
            badCheck = true;
        } else if (a == "--handshake-body" && i + 1 < argc) {
            handshakeBody = unhex(argv[++i]);
        } else if (a == "--handshake" && i + 1 < argc) {
            handshake = std::atoi(argv[++i]);
        } else if (a == "--record" && i + 1 < argc) {
            record = argv[++i];
        } else if (a == "--reply" && i + 1 < argc) {
            action = a;
            replyCode = std::atoi(argv[++i]);
            // The body is optional: a following argument that starts with '-' is left for the next
            // round, so "--reply 0 --strict" has an empty body and is still strict.
            if (i + 1 < argc && argv[i + 1][0] != '-') body = unhex(argv[++i]);
        } else if ((a == "--dribble" || a == "--slow-body") && i + 1 < argc) {
            // The number is a byte count for --dribble and a pause in milliseconds for
            // --slow-body.
            action = a;
            dribble = std::atoi(argv[++i]);
        } else {
            // The last action given wins. A word that matches no branch further down behaves like
            // --silent.
            action = a;
        }
    }

    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(ls, 4) < 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
        return 1;
    std::printf("%d\n", ntohs(addr.sin_port));
    // Output to a pipe is buffered, so without the flush a parent waiting for the port would not
    // see it. The socket is already listening, so a client may connect at once.
    std::fflush(stdout);
    alarm(30);  // never outlive a test

    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) return 1;
    // The connection is accepted first, so the client sees it open and then end. No record file is
    // created in this case.
    if (action == "--refuse") {
        close(fd);
        return 0;
    }
    FILE *rec = record ? std::fopen(record, "w") : nullptr;
    Header h{};
    if (handshake >= 0) {
        if (!readHeader(fd, &h)) return 2;
        if (rec)
            std::fprintf(rec, "handshake code=%u version=%u length=%u\n", h.code, h.version,
                         h.length);
        std::vector<char> reply =
            header(static_cast<unsigned>(handshake), static_cast<unsigned>(handshakeBody.size()));
        reply.insert(reply.end(), handshakeBody.begin(), handshakeBody.end());
        writeAll(fd, reply.data(), reply.size());
        // Code 1023 lets the conversation go on to the request; any other code ends it after the
        // handshake reply.
        if (handshake != 1023) {
            if (rec) std::fclose(rec);
            close(fd);
            return 0;
        }
    }
    if (readHeader(fd, &h)) {
        std::vector<char> req(h.length);
        // A body above 1 MiB is not read. It is recorded as "(short)", as is one the client cuts
        // off.
        const bool full = h.length <= (1u << 20) && readAll(fd, req.data(), req.size());
        if (rec) {
            std::fprintf(rec, "request code=%u version=%u length=%u body=", h.code, h.version,
                         h.length);
            for (char c : req) std::fprintf(rec, "%02x", static_cast<unsigned char>(c));
            std::fprintf(rec, "%s\n", full ? "" : " (short)");
        }
    }
    // Closed before the answer goes out, so a test that has received the answer finds the record
    // complete.
    if (rec) std::fclose(rec);

    if (action == "--reply") {
        std::vector<char> reply =
            header(static_cast<unsigned>(replyCode), static_cast<unsigned>(body.size()));
        reply.insert(reply.end(), body.begin(), body.end());
        writeAll(fd, reply.data(), reply.size());
    } else if (action == "--close") {
        close(fd);
        return 0;
    } else if (action == "--partial") {
        // Six bytes do not make a header, and the connection stays open, so the client is left
        // waiting in the middle of one.
        std::vector<char> reply = header(0, 4);
        writeAll(fd, reply.data(), 6);
    } else if (action == "--too-long") {
        // The announced length is 2^29 + 1, while 64 bytes follow.
        std::vector<char> reply = header(0, 536870913);
        reply.insert(reply.end(), 64, 'x');
        writeAll(fd, reply.data(), reply.size());
    } else if (action == "--short-body") {
        // Announces 100 bytes, sends 10 and closes, so the client meets the end of the stream
        // inside the body.
        std::vector<char> reply = header(0, 100);
        reply.insert(reply.end(), 10, 'x');
        writeAll(fd, reply.data(), reply.size());
        close(fd);
        return 0;
    } else if (action == "--dribble") {
        std::vector<char> reply = header(0, static_cast<unsigned>(dribble));
        for (int i = 0; i < dribble; ++i) reply.push_back(static_cast<char>(i & 0x7F));
        // One write per byte with a pause of 200 microseconds makes the client assemble header and
        // body from many small reads. 1000 body bytes take at least 0.2 seconds.
        for (char c : reply) {
            writeAll(fd, &c, 1);
            usleep(200);
        }
    } else if (action == "--slow-body") {
        std::vector<char> reply = header(0, 8);
        reply.insert(reply.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
        const std::size_t hsize = reply.size() - 8;
        // The header arrives whole with "ab"; "cde" and "fgh" follow after one pause each.
        writeAll(fd, reply.data(), hsize + 2);
        usleep(static_cast<useconds_t>(dribble) * 1000);
        writeAll(fd, reply.data() + hsize + 2, 3);
        usleep(static_cast<useconds_t>(dribble) * 1000);
        writeAll(fd, reply.data() + hsize + 5, 3);
    }
    // Hold the connection until the client goes away.
    char sink[256];
    // Reading also empties the socket: closing with unread input can reset the connection and cost
    // the client its answer. The alarm ends the wait if the client stays.
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
    return 0;
}
