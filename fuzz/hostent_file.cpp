// Fuzz target: the hostent layer's own readers of the hosts file (the line scan, the hash cache,
// the reverse scan) and the QRN_HOST_NET_FILTER ranking. The first line of the input is the filter,
// the rest the hosts file. Nothing here asks the system resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "net/hostent.h"

namespace {

// Splits the input into a filter parameter and a hosts file, rebuilds the hash cache from scratch,
// and sends each word of the hosts text through the name, cache and filter lookups. Words that are
// IPv4 addresses also go through the reverse lookup and the ranked insertion. The environment is
// initialised once, from a configuration file in a temporary directory that is emptied and removed
// at exit.
std::string &dir() {
    static std::string d = [] {
        char tmpl[] = "/tmp/qrn-fuzz-hostent-XXXXXX";
        std::string made = mkdtemp(tmpl) ? tmpl : "/tmp";
        // The exit handler cannot capture, and d is destroyed before it runs because d finishes
        // construction later; this copy is built before the registration and so outlives the
        // handler.
        static std::string removeAtExit = made;
        std::atexit([] {
            ::unlink((removeAtExit + "/hosts").c_str());
            ::unlink((removeAtExit + "/qrn.conf").c_str());
            ::rmdir(removeAtExit.c_str());
        });
        return made;
    }();
    return d;
}

void setUp() {
    static bool done = false;
    if (done) return;
    done = true;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // initenv_ runs.
    std::ofstream(dir() + "/qrn.conf") << "QRN_CONFDIR=" << dir() << "\nQRN_ENABLE_TAV=n\n";
    setenv("QRN_ENVDIR", dir().c_str(), 1);
    qrn::initenv_(nullptr, nullptr);
}

std::vector<std::string> wordsOf(const std::string &text) {
    std::vector<std::string> words;
    std::string w;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\0') {
            if (!w.empty() && words.size() < 64) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty() && words.size() < 64) words.push_back(w);
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    setUp();
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::size_t eol = text.find('\n');
    // Without a newline eol is npos, so the whole input becomes the filter and the hosts file is
    // empty.
    const std::string filter = text.substr(0, eol);
    const std::string hosts = eol == std::string::npos ? std::string() : text.substr(eol + 1);
    if (filter.find('\0') == std::string::npos)
        qrn::setBaseParam("QRN_HOST_NET_FILTER", filter.c_str());
    {
        // The block closes the stream, so the text is on disk before mkHashCache.
        std::ofstream f(dir() + "/hosts", std::ios::binary | std::ios::trunc);
        f.write(hosts.data(), static_cast<std::streamsize>(hosts.size()));
    }

    qrn::clearHashCache();
    qrn::mkHashCache();
    for (const std::string &word : wordsOf(hosts)) {
        qrn::my_gethostbyname(word.c_str());
        qrn::gethashCacheEnt(word.c_str());
        qrn::matchAddrWithQrnHostNetFilter(word.c_str());
        in_addr a{};
        if (inet_pton(AF_INET, word.c_str(), &a) == 1) {
            qrn::my_gethostbyaddr(&a);
            int count = 0;
            char **list = nullptr;
            for (int i = 0; i < 3; ++i) {
                char **grown =
                    qrn::insertAddrByNetFilter(list, &count, reinterpret_cast<char *>(&a));
                // On null, list still holds the previous array, which is freed below.
                if (!grown) break;
                list = grown;
            }
            for (int i = 0; list && i < count; ++i) std::free(list[i]);
            std::free(list);
        }
    }
    qrn::clearHashCache();
    return 0;
}
