#include "vqkill/cmd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/getopt.h"
#include "base/numtext.h"
#include "base/strutil.h"
#include "net/callserv.h"
#include "plat/core.h"
#include "plat/sec.h"
#include "plat/sock.h"
#include "vqkill/broker.h"
#include "vqkill/brokerconf.h"
#include "winnt/osinit.h"

namespace qrn {

int brokerErrno = BRKE_NO_ERR;

namespace {

// Indexed by brokerErrno. Number 14 is set by a broker answer that has no text of its own.
const char *const brokerErrMsgs[BRKE_COUNT] = {
#define QRN_BRKE_TEXT(name, code, text) text,
    QRN_BRKE_LIST(QRN_BRKE_TEXT)
#undef QRN_BRKE_TEXT
};

// The list is in code order without gaps, so that an entry's position is its code.
constexpr bool brokerCodesInOrder() {
    int next = 0;
#define QRN_BRKE_ORDER(name, code, text) \
    if ((code) != next++) return false;
    QRN_BRKE_LIST(QRN_BRKE_ORDER)
#undef QRN_BRKE_ORDER
    return next == BRKE_COUNT;
}
static_assert(brokerCodesInOrder());

}  // namespace

const char *brokerErrMsg() {
    if (brokerErrno < 0 || brokerErrno >= BRKE_COUNT) return "";
    return brokerErrMsgs[brokerErrno];
}

void brokerPerror(const char *prefix) {
    if (prefix != nullptr) {
        std::fprintf(stderr, "%s: %s\n", prefix, brokerErrMsg());
    } else {
        std::fprintf(stderr, "%s\n", brokerErrMsg());
    }
}

void usage() {
    std::fputs("Usage: vqkill [-V] [-h] [-t sec] taskid\n", stderr);
}

int main(int argc, char **argv) {
    if (isRZCluster_()) {
        brokerErrno = BRKE_EMBEDDED;
        brokerPerror(nullptr);
        return -1;
    }
    taskReq req{0, nullptr, 60};

    int c;
    while ((c = qrnGetopt(argc, argv, "t:hV")) != -1) {
        switch (c) {
            case 't':
                // A number that does not fit would reach the broker as another one: refused.
                if (!atoiFits(optarg, &req.timeout)) {
                    usage();
                    return -1;
                }
                break;
            case 'h':
            case '?':
                usage();
                return -1;
            case 'V': {
                // The system's one banner; qrnVersionArg writes it and ends the process with 0.
                char vflag[] = "-V";
                char *vargv[] = {argv[0], vflag, nullptr};
                qrnVersionArg(2, vargv);
                return 0;
            }
            default:
                break;
        }
    }
    if (optind >= argc) {
        usage();
        return -1;
    }
    // A task id that does not fit would name another task: refused like a negative one.
    if (!atoiFits(argv[optind], &req.taskId) || req.taskId < 0) {
        usage();
        return -1;
    }

    int rc = osInit_();
    errno = plat::WSAGetLastError();
    if (rc < 0) {
        std::fprintf(stderr, "main(): osInit_() doesn't work %d, have to go ....\n", errno);
        return -1;
    }

    // A name the layer cannot read leaves the user unset; the broker client refuses that.
    char name[128];
    plat::DWORD size = sizeof name;
    if (plat::GetUserNameA(name, &size)) {
        req.user = strdup(name);
        if (req.user == nullptr) {
            std::fputs("Assertion failed: ctrl.username, file dxmkill\n", stderr);
            std::abort();
        }
    }

    brokerOpenLog(argv[0]);

    if (brokerKillTask(&req) < 0) {
        if (brokerErrno == 0 || brokerErrMsg()[0] == '\0') {
            // A result code the message table has no text for: name the code itself.
            std::fprintf(stderr, "vqkill: The Quorbel server answered with result code %d.\n",
                         brokerLastResult());
        } else {
            brokerPerror("vqkill");
        }
        std::free(req.user);
        return -1;
    }
    std::printf("Task %d is being killed.\n", req.taskId);
    std::free(req.user);
    return 0;
}

}  // namespace qrn
