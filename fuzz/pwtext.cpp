// Fuzz target: the password text decoders on arbitrary text, the encoders on arbitrary passwords
// (every accepted password must decode back to itself) and the buffer cipher's decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winnt/pwcipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *t = text.c_str();  // up to the first NUL, as a C text
    qrn::freePasswd(qrn::decodePasswdDES(t));
    qrn::freePasswd(qrn::decodePasswdAES(t));
    qrn::freePasswd(qrn::decodePasswd(nullptr, t));
    std::string password = std::string(t).substr(0, 40);
    for (bool aes : {false, true}) {
        char *enc =
            aes ? qrn::encodePasswdAES(password.c_str()) : qrn::encodePasswdDES(password.c_str());
        if (enc == nullptr) continue;
        char *dec = aes ? qrn::decodePasswdAES(enc) : qrn::decodePasswdDES(enc);
        // The empty password's AES text is empty and is not decoded.
        if (!(aes && password.empty()) && (dec == nullptr || password != dec)) std::abort();
        qrn::freePasswd(dec);
        qrn::freePasswd(enc);
    }
    static const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t *out = nullptr;
    std::size_t outLen = 0;
    if (qrn::aesDecryptBuffer(data, size, &out, &outLen, key) == 0) {
        if (outLen > size) std::abort();
        std::free(out);
    }
    return 0;
}
