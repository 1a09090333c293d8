// Feeds arbitrary bytes to a queued channel and assembles messages from them until the peer's
// close is seen; every complete message is dequeued and freed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "net/chanio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace qrn;
    if (size > 60000) return 0;  // what one socket buffer takes without a reader
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    chanTableInit_();
    const int ch = chanRegisterSock_(sv[0], CHAN_REGISTER_NONBLOCK);
    if (ch < 0) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    if (size > 0 && write(sv[1], data, size) < 0) {
    }
    close(sv[1]);
    for (int round = 0; round < 1000; ++round) {
        chanSets in{}, out{};
        timeval tv{0, 10000};
        if (chanSelect2_(&in, &out, &tv) < 0) break;
        chanBuf *m = nullptr;
        while (chanDequeue_(ch, &m) == 0) chanDropBuf_(m);
        if (plat::FdIsSet(ch, &out.eset)) break;
    }
    chanClose_(ch);
    return 0;
}
