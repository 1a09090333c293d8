// Test broker: a loopback TCP daemon that plays the licence broker for the task-kill command.
// It decodes requests with libtirpc directly (never with the project's codecs), records each one
// and answers as its command line tells it. It prints the port it listens on as its first line.
//
//   broker [options]
//     --mode M        answer (default) | refuse | silent | close | hangup | partial | backlog
//     --result N      result code of the reply (default 0)
//     --strict        24-byte headers with pid and check word, both ways
//     --bad-check     in strict mode, answer with a wrong check word
//     --body N        append N bytes of body to the reply
//     --delay-ms N    wait N ms before answering
//     --record FILE   append one line per request: the request bytes in hex
//     --count N       exit after N requests (default: serve until killed)
//     --port N        listen on this port (default: an ephemeral one)
//     --bind ADDR     listen on this loopback address (default 127.0.0.1)
//     --lifetime S    exit after S seconds whatever happens (default 60)
//
// Modes: refuse binds the port but never listens, so connects are refused; silent reads the
// request and never answers; close closes each connection as soon as it is accepted; hangup reads
// the request and closes without an answer; partial
// sends the first 6 bytes of a reply header and closes; backlog fills its accept queue and never
// accepts, so a further connect never completes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string mode = "answer";
    int result = 0;
    bool strict = false;
    bool badCheck = false;
    int body = 0;
    int delayMs = 0;
    std::string record;
    int count = -1;
    int port = 0;
    std::string bind = "127.0.0.1";
    int lifetime = 60;
};

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "broker: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

bool readFull(int fd, unsigned char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool writeFull(int fd, const unsigned char *buf, size_t n) {
    size_t put = 0;
    while (put < n) {
        ssize_t r = ::send(fd, buf + put, n - put, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        put += static_cast<size_t>(r);
    }
    return true;
}

void record(const Options &o, const std::vector<unsigned char> &bytes) {
    if (o.record.empty()) return;
    FILE *f = std::fopen(o.record.c_str(), "a");
    if (f == nullptr) die("open record file");
    for (unsigned char b : bytes) std::fprintf(f, "%02x", b);
    std::fputc('\n', f);
    std::fclose(f);
}

// Reads one request: the header (16 or 24 bytes), then the body its length word announces.
// Returns false when the peer closed early or sent a length beyond what a request can hold.
bool readRequest(const Options &o, int fd, std::vector<unsigned char> &bytes) {
    const unsigned hsize = o.strict ? 24 : 16;
    unsigned char hdr[24];
    if (!readFull(fd, hdr, hsize)) return false;
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(hdr), hsize, XDR_DECODE);
    u_int w[6] = {};
    for (unsigned i = 0; i < hsize / 4; i++) {
        if (!xdr_u_int(&x, &w[i])) return false;
    }
    xdr_destroy(&x);
    if (w[2] > 65536) return false;
    bytes.assign(hdr, hdr + hsize);
    bytes.resize(hsize + w[2]);
    return w[2] == 0 || readFull(fd, bytes.data() + hsize, w[2]);
}

std::vector<unsigned char> buildReply(const Options &o) {
    const unsigned hsize = o.strict ? 24 : 16;
    std::vector<unsigned char> out(hsize + static_cast<size_t>(o.body));
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(out.data()), hsize, XDR_ENCODE);
    u_int w0 = (static_cast<u_int>(o.result) & 0xFFFFu) << 16;
    u_int w1 = 14u << 24;
    u_int w2 = static_cast<u_int>(o.body);
    u_int w3 = 0;
    u_int pid = static_cast<u_int>(::getpid());
    u_int check = (w0 ^ w2 ^ pid) | (w1 ^ w3);
    if (o.badCheck) check ^= 0x5A5A5A5Au;
    xdr_u_int(&x, &w0);
    xdr_u_int(&x, &w1);
    xdr_u_int(&x, &w2);
    xdr_u_int(&x, &w3);
    if (o.strict) {
        xdr_u_int(&x, &pid);
        xdr_u_int(&x, &check);
    }
    xdr_destroy(&x);
    for (int i = 0; i < o.body; i++)
        out[hsize + static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    return out;
}

void serve(const Options &o, int fd) {
    if (o.mode == "close") {
        ::close(fd);
        return;
    }
    std::vector<unsigned char> req;
    if (!readRequest(o, fd, req)) {
        ::close(fd);
        return;
    }
    record(o, req);
    if (o.mode == "hangup") {
        ::close(fd);
        return;
    }
    if (o.mode == "silent") {
        // Hold the connection until the client gives up.
        unsigned char b;
        while (::read(fd, &b, 1) > 0) {
        }
        ::close(fd);
        return;
    }
    if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    std::vector<unsigned char> reply = buildReply(o);
    if (o.mode == "partial") {
        writeFull(fd, reply.data(), 6);
    } else {
        writeFull(fd, reply.data(), reply.size());
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

int parseInt(const char *s, const char *opt) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < -2147483647L || v > 2147483647L) {
        std::fprintf(stderr, "broker: bad value for %s: %s\n", opt, s);
        std::exit(2);
    }
    return static_cast<int>(v);
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "broker: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--mode") {
            o.mode = next();
        } else if (a == "--result") {
            o.result = parseInt(next(), "--result");
        } else if (a == "--strict") {
            o.strict = true;
        } else if (a == "--bad-check") {
            o.badCheck = true;
        } else if (a == "--body") {
            o.body = parseInt(next(), "--body");
        } else if (a == "--delay-ms") {
            o.delayMs = parseInt(next(), "--delay-ms");
        } else if (a == "--record") {
            o.record = next();
        } else if (a == "--count") {
            o.count = parseInt(next(), "--count");
        } else if (a == "--port") {
            o.port = parseInt(next(), "--port");
        } else if (a == "--bind") {
            o.bind = next();
        } else if (a == "--lifetime") {
            o.lifetime = parseInt(next(), "--lifetime");
        } else {
            std::fprintf(stderr, "broker: unknown argument %s\n", a.c_str());
            std::exit(2);
        }
    }
    static const char *modes[] = {"answer", "refuse",  "silent", "close",
                                  "hangup", "partial", "backlog"};
    bool known = false;
    for (const char *m : modes) known = known || o.mode == m;
    if (!known || o.body < 0 || o.body > 65536 || o.port < 0 || o.port > 65535) {
        std::fprintf(stderr, "broker: bad arguments\n");
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    ::alarm(static_cast<unsigned>(o.lifetime > 0 ? o.lifetime : 60));

    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) die("socket");
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.bind.c_str(), &sa.sin_addr) != 1 ||
        (ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "broker: --bind takes a 127.x.y.z address\n");
        return 2;
    }
    if (::bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) die("bind");
    socklen_t len = sizeof sa;
    if (::getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len) < 0) die("getsockname");
    const int port = ntohs(sa.sin_port);

    std::vector<int> fillers;
    if (o.mode != "refuse") {
        if (::listen(ls, o.mode == "backlog" ? 0 : 64) < 0) die("listen");
    }
    if (o.mode == "backlog") {
        // With a backlog of 0 the queue holds one finished connection; a second one stays half
        // open. Further SYNs are dropped, so a client's connect never completes.
        // The port is announced only once the first one is established, so that a client never
        // races it for the queue's one place, however slowly this machine runs.
        for (int i = 0; i < 2; i++) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (c < 0) die("socket");
            ::connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            fillers.push_back(c);
            if (i == 0) {
                struct pollfd pf = {c, POLLOUT, 0};
                int soErr = 0;
                socklen_t soLen = sizeof soErr;
                if (::poll(&pf, 1, 20000) != 1 ||
                    ::getsockopt(c, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0 || soErr != 0) {
                    errno = soErr != 0 ? soErr : ETIMEDOUT;
                    die("fill the accept queue");
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("%d\n", port);
    std::fflush(stdout);

    if (o.mode == "refuse" || o.mode == "backlog") {
        for (;;) ::pause();
    }
    int served = 0;
    while (o.count < 0 || served < o.count) {
        int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            die("accept");
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (o.mode == "silent") {
            // A silent broker must still take further connections while one waits.
            std::thread([o, fd] { serve(o, fd); }).detach();
        } else {
            serve(o, fd);
        }
        served++;
    }
    ::close(ls);
    return 0;
}
