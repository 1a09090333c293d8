// Fuzz target: the product hosts file reader and the range patterns of its names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/scratch.h"
#include "net/hostsfile.h"
#include "net/ns.h"

namespace {

// Writes the input as the hosts file of a scratch directory and tries its words as range patterns
// and as names to look up, followed by reverse lookups of three fixed addresses. The name service
// is initialised once, but the file is replaced for every input, which works because the lookups
// read it afresh.
std::string &dir() {
    static std::string d = qrnfuzz::scratchDir("hosts");
    return d;
}

void setUp() {
    static bool done = false;
    if (done) return;
    done = true;
    qrn::ns_initErrorSlot_();
    qrn::nsParams p{};
    p.hostsDirectory = dir().c_str();
    p.hostCacheDisable = "y";  // no preload: every lookup reads the file
    qrn::ns_init_(&p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    setUp();
    std::string path = dir() + "/hosts";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    // Every word of the input is tried as a name and as a pattern.
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> words;
    std::string w;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\0') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else if (words.size() < 64) {
            // Once 64 words are stored no character is added, so w stays empty and neither
            // push_back runs again; that caps the work per input.
            w += c;
        }
    }
    if (!w.empty()) words.push_back(w);
    for (const auto &word : words) {
        qrn::checkRangeSyntax(word.c_str());
        qrn::isHostInRange("node5", word.c_str());
        // The buffer starts empty and goes back in on each call, so every step continues from the
        // name before it. Sixteen steps are enough to bound a pattern that covers a huge range.
        char buf[256] = "";
        for (int i = 0; i < 16 && qrn::nextAlphaNumericRange(buf, sizeof buf, word.c_str()); ++i) {
        }
        if (addrinfo *ai = qrn::getAiFromQRNHostFileByName(word.c_str())) qrn::ns_freeAddrinfo_(ai);
    }
    const char *addrs[] = {"10.0.0.5", "127.0.0.1", "0.0.0.0"};
    for (const char *a : addrs) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, a, &sin.sin_addr);
        char name[64];
        qrn::getNiFromQRNHostFileBySockaddr(reinterpret_cast<sockaddr *>(&sin), name, sizeof name);
    }
    return 0;
}
