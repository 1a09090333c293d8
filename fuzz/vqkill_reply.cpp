// The task-kill command's reply road with 16-byte headers (see vqkill_reply.h).
#include "fuzz/vqkill_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzzreply::run(data, size, false);
}
