// Drives the host-name service against the real resolver: each pair of arguments is one step, and
// each lookup prints one line "<step> <arg> -> <answer> err=<last error>".
//   fwd NAME | fresh NAME | canon NAME | rev ADDRESS | clock SECONDS (test clock offset from the
//   start); canon prints the canonical name before the addresses.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/ns.h"
#include "plat/test.h"

namespace {

std::string texts(const addrinfo *chain) {
    std::string out;
    for (const addrinfo *n = chain; n; n = n->ai_next) {
        char buf[INET6_ADDRSTRLEN] = "";
        if (n->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(n->ai_addr)->sin_addr, buf,
                      sizeof buf);
        if (!out.empty()) out += ",";
        out += buf;
    }
    return out.empty() ? "none" : out;
}

}  // namespace

int main(int argc, char **argv) {
    qrn::ns_initErrorSlot_();
    qrn::nsParams p{};
    p.positiveTtl = std::getenv("NS_PTTL");
    p.negativeTtl = std::getenv("NS_NTTL");
    qrn::ns_init_(&p);
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string step = argv[i];
        const char *arg = argv[i + 1];
        if (step == "clock") {
            plat::test::setClockOffset(std::atoll(arg));
            continue;
        }
        if (step == "fwd" || step == "fresh" || step == "canon") {
            addrinfo *ai = step == "fresh" ? qrn::ns_refreshEntryByName_(arg)
                                           : qrn::ns_getAddrinfoByName_(arg);
            int err = qrn::ns_lastError_();
            std::string canon;
            if (step == "canon")
                canon = std::string(ai && ai->ai_canonname ? ai->ai_canonname : "-") + " ";
            std::printf("%s %s -> %s%s err=%d\n", step.c_str(), arg, canon.c_str(),
                        texts(ai).c_str(), err);
            if (ai) qrn::ns_freeAddrinfo_(ai);
        } else if (step == "rev") {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            if (inet_pton(AF_INET, arg, &sin.sin_addr) != 1) return 2;
            char name[1025];
            const char *got = qrn::ns_getHostNameBySockaddr_(reinterpret_cast<sockaddr *>(&sin),
                                                             name, sizeof name);
            int err = qrn::ns_lastError_();
            std::printf("rev %s -> %s err=%d\n", arg, got ? got : "none", err);
        } else {
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
