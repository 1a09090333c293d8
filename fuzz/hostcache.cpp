// Fuzz target: the host cache file reader, its table and its writer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/scratch.h"
#include "net/hostsfile.h"
#include "net/ns.h"

namespace {

// Stores the input as a file in a scratch directory, has the library load it as a host cache, then
// looks up fixed names and one fixed address and has the table dumped. The name service is set up
// once, on the first input, and stays up for the rest of the process, so later inputs run on the
// state that earlier ones left.
std::string &dir() {
    static std::string d = [] {
        std::string made = qrnfuzz::scratchDir("cache");
        std::string conf = made + "/conf";
        ::mkdir(conf.c_str(), 0755);
        return made;
    }();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static bool ready = false;
    static std::string conf;
    if (!ready) {
        ready = true;
        conf = dir() + "/conf";
        qrn::ns_initErrorSlot_();
        qrn::nsParams p{};
        // conf is static and is not changed again, so this pointer stays valid after p is gone.
        p.hostsDirectory = conf.c_str();
        p.hostCacheDisable = "y";
        qrn::ns_init_(&p);
    }
    std::string input = dir() + "/input";
    std::FILE *f = std::fopen(input.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    qrn::loadRegHostsCacheFile(input.c_str());

    const char *names[] = {"hosta", "hostb", "hostc", "x"};
    for (const char *n : names)
        if (addrinfo *ai = qrn::getAddrFromRegHostsCacheFilebyName(n)) qrn::ns_freeAddrinfo_(ai);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.1.1", &sin.sin_addr);
    char name[64];
    qrn::getNiFromRegHostsCacheFileBySockaddr(reinterpret_cast<sockaddr *>(&sin), name,
                                              sizeof name);
    qrn::dumpRegHostsCacheFile();
    return 0;
}
