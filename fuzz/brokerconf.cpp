// The broker client's configuration reader over arbitrary bytes: the first byte chooses the file
// (odd: the old dxm.conf, even: qrn.quorbel), the rest is its text. initlibenv reads it as the
// command does, through qrn.conf in a directory of this process's own; then the section readers
// get the same text directly, positioned after its first line.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/scratch.h"
#include "vqkill/brokerconf.h"

namespace {

const std::string &dir() {
    static const std::string d = [] {
        const std::string &made = qrnfuzz::scratchDir("brokerconf");
        std::FILE *f = std::fopen((made + "/qrn.conf").c_str(), "w");
        if (f) {
            std::fprintf(f, "QRN_CONFDIR=%s\n", made.c_str());
            std::fclose(f);
        }
        setenv("QRN_ENVDIR", made.c_str(), 1);
        for (const char *v : {"DXM_PORT", "DXM_HOSTS", "DXM_LIB_CONNTIMEOUT", "DXM_LIB_RECVTIMEOUT",
                              "DXM_LOG_MASK", "DXM_LOG_EVENT", "DXM_LIB_LOG_DIR", "DXM_WORK_DIR"})
            unsetenv(v);
        return made;
    }();
    return d;
}

void writeFile(const std::string &path, const char *data, std::size_t size) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const bool old = data[0] & 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const std::size_t len = size - 1;
    const std::string quorbel = dir() + "/qrn.quorbel", dxm = dir() + "/dxm.conf";
    std::remove(quorbel.c_str());
    std::remove(dxm.c_str());
    writeFile(old ? dxm : quorbel, text, len);

    qrn::brokerParams p{};
    (void)qrn::initlibenv(nullptr, &p);
    qrn::freeBrokerParams(&p);

    std::string copy(text, len);
    std::FILE *fp = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "r");
    if (fp) {
        int line = 1;
        char *first = nullptr;
        std::size_t cap = 0;
        (void)getline(&first, &cap, fp);  // the Begin line the callers have read
        std::free(first);
        qrn::brokerParams q{};
        (void)(old ? qrn::doParams(fp, "fuzz", &line, &q) : qrn::doParams2(fp, "fuzz", &line, &q));
        qrn::freeBrokerParams(&q);
        std::fclose(fp);
    }
    return 0;
}
