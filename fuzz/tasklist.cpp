// The task file reader over arbitrary bytes, with deletions recorded; what it read is written
// out, read again and listed. The word-list readers take the same text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/hash.h"
#include "cluster/siteprog.h"
#include "cluster/tasklist.h"
#include "fuzz/scratch.h"

namespace {

const std::string &dir() {
    return qrnfuzz::scratchDir("tasklist");
}

// An empty input still truncates the file, so no bytes of the previous input stay in it; only the
// fwrite is skipped.
void writeFile(const std::string &path, const char *data, std::size_t size) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

using qrn::HashTab;

// The constructor initialises all four tables before any use, and the destructor hands free to the
// table code for the entries, so one scope covers a whole read.
struct Tables {
    HashTab local, remote, delLocal, delRemote;
    Tables() {
        for (HashTab *t : {&local, &remote, &delLocal, &delRemote}) qrn::h_initTab(t, 0);
    }
    ~Tables() {
        for (HashTab *t : {&local, &remote, &delLocal, &delRemote}) qrn::h_destroyTab_(t, free);
    }
    int read(const std::string &path) {
        // All four arguments have the same type, so the compiler would not notice a swap: the
        // deletion tables go first, unlike the member order.
        return qrn::readTaskFile(path.c_str(), &delLocal, &delRemote, &local, &remote, 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string in = dir() + "/in.task", out = dir() + "/out.task";
    const char *text = reinterpret_cast<const char *>(data);
    writeFile(in, text, size);
    {
        Tables t;
        (void)t.read(in);
        // The file is read back only after a successful write, and into new tables, so nothing
        // from the first read mixes in.
        if (qrn::writeTaskFile(out.c_str(), &t.delLocal, &t.delRemote, &t.local, &t.remote) == 0) {
            Tables again;
            (void)again.read(out);
        }
        char **list = nullptr;
        (void)qrn::listTaskTable(&t.remote, 1, &list);
        (void)qrn::listTaskTable(&t.local, 0, &list);
    }
    // The copy adds the terminating NUL that the raw bytes lack. Through c_str the readers see the
    // text up to its first NUL, so "ab", NUL, "cd" gives them "ab".
    std::string copy(text, size);
    char **names = nullptr;
    int count = 0, first = 0;
    (void)qrn::readNameFile(copy.c_str(), &names, &count);
    (void)qrn::readHostNameFile(copy.c_str(), &names, &count, &first, 0);
    return 0;
}
