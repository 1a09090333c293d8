// Password texts and the ciphers under them. The block functions are nettle's; the chaining
// modes, the padding and the text forms are this module's own, since the stored format fixes them.
#include "winnt/pwcipher.h"

#include <fcntl.h>
#include <malloc.h>
#include <nettle/aes.h>
#include <nettle/des.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "plat/fs.h"
#include "winnt/account.h"
#include "winnt/secdesc.h"

namespace qrn {

namespace {

// Turns passwords into printable texts and back with DES or AES-128, and encrypts whole buffers
// with AES. The text functions first make sure the shared keys are loaded, then pad, run the
// cipher block by block and write each byte as two characters; decoding runs the same path
// backwards. Keys, the DES schedule and the cipher choice are file-wide state without a lock,
// while an AES operation carries its chaining state in a context of its own. The buffer functions
// take their key from the caller and use none of that shared state.
static_assert(sizeof(aes128_ctx) <= sizeof(aesCipherCtx::encKeys));
static_assert(sizeof(des_ctx) == 32 * sizeof(std::uint32_t));

// Stand in for each key that neither a key file nor a key argument supplies. Texts coded under
// them can only be decoded while they stay unchanged.
constexpr std::uint8_t kDefaultDesKey[8] = {0x5e, 0x0b, 0x7a, 0xc1, 0xf2, 0x93, 0x4d, 0x68};
constexpr std::uint8_t kDefaultAesKey[16] = {0xc7, 0x19, 0x4e, 0x2a, 0x0b, 0x5f, 0xd8, 0x36,
                                             0xe1, 0xa7, 0x4c, 0x9b, 0x20, 0xf3, 0xd5, 0x8e};
constexpr std::uint8_t kDefaultAesIv[16] = {0x08, 0xd3, 0xf6, 0x1b, 0x9c, 0x4a, 0x7e, 0x25,
                                            0x30, 0xbf, 0x6a, 0xd9, 0x14, 0x7c, 0xe2, 0x81};
// Lies below 32, so a password that passed passwordBytesOk cannot contain it, and cutAtPad can
// take the first one as the end.
constexpr std::uint8_t kPad = 0x1C;
// The two bases are 16 apart, so the DES texts use 0x21 to 0x30 and the AES texts 0x31 to 0x40.
// decodePasswd relies on these ranges not overlapping.
constexpr char kDesBase = '!';
constexpr char kAesBase = '1';
constexpr std::size_t kKeyFileMax = 4096;

// Nonzero selects AES for new texts. initPasswdCipher only ever sets it to 1; nothing here puts it
// back to 0.
int g_cipherAes = 0;
std::uint8_t g_desKey[8];
std::uint8_t g_aesKey[16];
std::uint8_t g_aesIv[16];
// Once true, ensureKeys no longer looks at the environment; only initPasswdCipher can still load
// another key file.
bool g_keysLoaded = false;
bool g_desKeyGiven = false;  // set by a key argument; a key file read later keeps it
// One schedule and one direction serve all DES work, so desKeySchedule must run before each series
// of blocks, and no other DES call may come in between.
des_ctx g_desSchedule;
bool g_desEncrypt = true;

// Nothing of a key or a password may stay behind in memory that is given back.
void wipe(void *p, std::size_t n) {
    // A plain memset on memory that is not read again may be dropped by the compiler;
    // explicit_bzero is not.
    explicit_bzero(p, n);
}

// Newline is left out because loadKeyFile splits at it; the carriage return is in, so files with
// CR LF line ends parse the same.
bool isBlankChar(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which parseHex uses to reject the
// text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 2n hex digits into out.
bool parseHex(const char *text, std::size_t len, std::uint8_t *out, std::size_t n) {
    // The length is checked first, so the loop can read two characters per byte without running
    // past the value. For example "1f" gives 1 * 16 + 15 = 31. On a bad digit the bytes before it
    // are already written, so callers pass a scratch array.
    if (len != 2 * n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

// The key file must be owned by the Administrators alias and give no other account any access.
bool keyFileIsOwnerOnly(const char *fn, const char *path) {
    secDescInfo *sd = getQNSecurityDescriptor(nullptr, path, 1);
    if (sd == nullptr) {
        qn_log(LOG_ERR, "%s: cannot read the security of the key file %s", fn, path);
        return false;
    }
    // Starts empty so that the message below can tell whether a group name was obtained.
    char alias[40] = "";
    // The group name is looked up instead of fixed in the code, and compared without regard to
    // case. A failed lookup counts as a wrong owner.
    bool ok = getAdminGroupName(alias) != 0 && strcasecmp(sd->owner, alias) == 0;
    if (!ok) {
        qn_log(LOG_ERR, "%s: the key file %s is owned by %s, it must be owned by %s.", fn, path,
               sd->owner, alias[0] ? alias : "admin");
    } else if (sd->aceCount < 0) {
        qn_log(LOG_ERR, "%s: the key file %s allows all access.", fn, path);
        ok = false;
    } else {
        for (int i = 0; i < sd->aceCount && ok; ++i) {
            const secDescAce &ace = sd->aces[i];
            // Only entries of type 0 with a nonzero mask count as giving access; one that names
            // the owner is accepted. The first other account ends the loop.
            if (ace.type == 0 && ace.mask != 0 && strcasecmp(ace.name, sd->owner) != 0) {
                qn_log(LOG_ERR, "%s: the key file %s gives %s access, only its owner may have it.",
                       fn, path, ace.name);
                ok = false;
            }
        }
    }
    freeQNSecurityDescriptor(sd);
    return ok;
}

// Reads the key file into the three key settings (keys it does not name keep their defaults, a DES
// key given by a caller is kept). On any fault nothing changes.
bool loadKeyFile(const char *path) {
    static const char kFn[] = "loadKeyFile";
    // The ownership check comes before the open, so a file that fails it is never read.
    if (!keyFileIsOwnerOnly(kFn, path)) return false;
    int fd = plat::fsOpen(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qn_log(LOG_ERR, "%s: %s() failed for %s, %m.", kFn, "open", path);
        return false;
    }
    // One byte more than the limit: a file of 4096 bytes fits, and a completely filled buffer
    // proves that the file is longer.
    char text[kKeyFileMax + 1];
    std::size_t len = 0;
    bool ok = true;
    for (;;) {
        ssize_t r = read(fd, text + len, sizeof text - len);
        // A read interrupted by a signal is simply repeated; len has not moved.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            qn_log(LOG_ERR, "%s: %s() failed for %s, %m.", kFn, "read", path);
            ok = false;
            break;
        }
        if (r == 0) break;
        len += static_cast<std::size_t>(r);
        if (len == sizeof text) {
            qn_log(LOG_ERR, "%s: the key file %s is too long.", kFn, path);
            ok = false;
            break;
        }
    }
    close(fd);
    std::uint8_t des[8], aes[16], iv[16];
    // The new settings are built in local arrays, starting from the defaults, and reach the
    // globals only after the whole file has parsed. A bad last line therefore leaves the keys in
    // use untouched.
    std::memcpy(des, g_desKeyGiven ? g_desKey : kDefaultDesKey, sizeof des);
    std::memcpy(aes, kDefaultAesKey, sizeof aes);
    std::memcpy(iv, kDefaultAesIv, sizeof iv);
    int lineNo = 0;
    for (std::size_t pos = 0; ok && pos < len;) {
        // Blank and comment lines are counted too, so the number in the log matches the line in an
        // editor.
        ++lineNo;
        std::size_t end = pos;
        while (end < len && text[end] != '\n') ++end;
        const char *p = text + pos, *e = text + end;
        // Steps over the newline. When the last line has none, pos becomes len + 1 and the loop
        // ends just the same.
        pos = end + 1;
        while (p < e && isBlankChar(*p)) ++p;
        while (e > p && isBlankChar(e[-1])) --e;
        // A comment must have the # as its first nonblank character; one after a value becomes
        // part of the value and makes the line bad.
        if (p == e || *p == '#') continue;
        // The name ends at a blank or an equals sign, and any run of both is skipped before the
        // value, so "AES_IV=..." and "AES_IV = ..." read alike. A name without a value has length
        // 0 and fails in parseHex.
        const char *name = p;
        while (p < e && !isBlankChar(*p) && *p != '=') ++p;
        std::size_t nameLen = static_cast<std::size_t>(p - name);
        while (p < e && (isBlankChar(*p) || *p == '=')) ++p;
        std::size_t valueLen = static_cast<std::size_t>(e - p);
        auto is = [&](const char *want) {
            return nameLen == std::strlen(want) && std::memcmp(name, want, nameLen) == 0;
        };
        // With a DES key already given by a caller, the DES_KEY value is passed over without being
        // parsed. An unknown name is a fault, so a misspelt setting cannot silently leave a
        // default in force.
        bool good = is("DES_KEY")   ? g_desKeyGiven || parseHex(p, valueLen, des, sizeof des)
                    : is("AES_KEY") ? parseHex(p, valueLen, aes, sizeof aes)
                    : is("AES_IV")  ? parseHex(p, valueLen, iv, sizeof iv)
                                    : false;
        if (!good) {
            qn_log(LOG_ERR, "%s: bad line %d in the key file %s.", kFn, lineNo, path);
            ok = false;
        }
    }
    if (ok) {
        std::memcpy(g_desKey, des, sizeof des);
        std::memcpy(g_aesKey, aes, sizeof aes);
        std::memcpy(g_aesIv, iv, sizeof iv);
        g_keysLoaded = true;
    }
    // Runs on the failure path too, since the buffer and the arrays may hold key material by then.
    wipe(text, sizeof text);
    wipe(des, sizeof des);
    wipe(aes, sizeof aes);
    wipe(iv, sizeof iv);
    return ok;
}

// The key settings, read on the first coding: the key file named by the environment, else the
// defaults. A key file that cannot be read fails the coding (and is tried again next time).
bool ensureKeys() {
    if (g_keysLoaded) return true;
    const char *path = getenv("QRN_PASSWD_KEY_FILE");
    // g_keysLoaded stays false when this fails, which is what makes the next coding try the file
    // again.
    if (path != nullptr && path[0] != '\0') return loadKeyFile(path);
    // A DES key from setDesKeyText must survive; the AES settings have no such argument and are
    // always filled.
    if (!g_desKeyGiven) std::memcpy(g_desKey, kDefaultDesKey, sizeof g_desKey);
    std::memcpy(g_aesKey, kDefaultAesKey, sizeof g_aesKey);
    std::memcpy(g_aesIv, kDefaultAesIv, sizeof g_aesIv);
    g_keysLoaded = true;
    return true;
}

void setDesKeyText(const char *key) {
    // Uses at most the first 8 characters and fills a shorter key with zero bytes: "abc" becomes
    // 61 62 63 and five zeros. The key stays in force for later calls that pass none.
    std::memset(g_desKey, 0, sizeof g_desKey);
    for (std::size_t i = 0; i < sizeof g_desKey && key[i] != '\0'; ++i)
        g_desKey[i] = static_cast<std::uint8_t>(key[i]);
    g_desKeyGiven = true;
}

bool passwordBytesOk(const char *password, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // The cast keeps bytes above 127 from turning negative where char is signed. Accepted are
        // 32 to 127, both included.
        unsigned char b = static_cast<unsigned char>(password[i]);
        if (b < 32 || b > 127) return false;
    }
    return true;
}

// Writes the low half first: 0xA7 with base '!' gives '!' + 7 = '(' and then '!' + 10 = '+'.
// readByteChars depends on this order.
void writeByteChars(std::uint8_t b, char base, char *out) {
    out[0] = static_cast<char>(base + (b & 15));
    out[1] = static_cast<char>(base + (b >> 4));
}

// The characters are not checked against the alphabet; the byte is kept to 8 bits.
std::uint8_t readByteChars(const char *in, char base) {
    unsigned lo = static_cast<unsigned>(in[0] - base), hi = static_cast<unsigned>(in[1] - base);
    return static_cast<std::uint8_t>((lo | (hi << 4)) & 0xFF);
}

// Cuts a decoded password at its first pad byte.
void cutAtPad(char *plain) {
    char *pad = std::strchr(plain, kPad);
    if (pad != nullptr) *pad = '\0';
}

// The common part of both DES encoders; check decides whether bytes outside 32 to 127 are refused.
// Returns a malloc'd text, or nullptr on a null password, missing keys, a refused byte or no
// memory.
char *encodeDes(const char *password, bool check) {
    if (password == nullptr || !ensureKeys()) return nullptr;
    std::size_t n = std::strlen(password);
    if (check && !passwordBytesOk(password, n)) return nullptr;
    // Always adds at least one pad byte: 5 characters become 8 and 8 become 16, so the texts are
    // 16 and 32 characters long.
    std::size_t padded = (n / 8) * 8 + 8;
    char *out = static_cast<char *>(malloc(2 * padded + 1));
    if (out == nullptr) return nullptr;
    desKeySchedule(g_desKey, 1);
    std::uint8_t block[8];
    for (std::size_t off = 0; off < padded; off += 8) {
        for (std::size_t i = 0; i < 8; ++i)
            block[i] = off + i < n ? static_cast<std::uint8_t>(password[off + i]) : kPad;
        // The block is encrypted in place, which also replaces the clear password bytes in it.
        desCryptBlock(block, block);
        for (std::size_t i = 0; i < 8; ++i) writeByteChars(block[i], kDesBase, out + 2 * (off + i));
    }
    out[2 * padded] = '\0';
    wipe(block, sizeof block);
    return out;
}

// The AES context of the password texts: the AES key, CBC from the AES vector.
bool textCipherInit(aesCipherCtx *ctx) {
    return aesCipherInit(ctx, g_aesKey, 128, AES_MODE_CBC, g_aesIv) == 0;
}

}  // namespace

// ---- cipher choice ----

int initPasswdCipher(const char *envdir) {
    // The rows are read by index below, so their order matters; the null name ends the freeing
    // loop.
    ConfParam keys[] = {{"QRN_ENABLE_TAV", nullptr},
                        {"QRN_EXEC_PASSWORD_CIPHER", nullptr},
                        {"TAV_EXEC_PASSWORD_CIPHER", nullptr},
                        {"QRN_PASSWD_KEY_FILE", nullptr},
                        {nullptr, nullptr}};
    int rc = initenv_(keys, envdir) < 0 ? -1 : 0;
    if (rc == 0) {
        const char *tav = keys[0].value;
        // A value of "y" in the first row makes the third row decide instead of the second. Only
        // "aes128", in any case, switches to AES; other values leave the choice as it was.
        const char *deciding =
            (tav != nullptr && strcasecmp(tav, "y") == 0) ? keys[2].value : keys[1].value;
        if (deciding != nullptr && strcasecmp(deciding, "aes128") == 0) g_cipherAes = 1;
        const char *keyFile = keys[3].value;
        // Loading the file here reports a bad one at start-up, and a good one sets g_keysLoaded,
        // so the environment variable is not consulted later.
        if (keyFile != nullptr && keyFile[0] != '\0' && !loadKeyFile(keyFile)) rc = -1;
    }
    // Runs after a failure as well; free accepts the rows that got no value.
    for (ConfParam *row = keys; row->name != nullptr; ++row) free(row->value);
    return rc;
}

int initPasswdCipherEnv() {
    // Without the variable there is no directory to read from, and the cipher choice keeps its
    // current value.
    const char *dir = getenv("QRN_ENVDIR");
    if (dir == nullptr) return -1;
    return initPasswdCipher(dir);
}

int isAesPasswdCipher() {
    return g_cipherAes;
}

// ---- password texts ----

char *encodePasswdDES(const char *password) {
    return encodeDes(password, true);
}

// For passwords with bytes outside 32 to 127. A 0x1C byte inside one would be taken for padding
// when the text is decoded.
char *encodePasswdDESUnchecked(const char *password) {
    return encodeDes(password, false);
}

char *decodePasswdDES(const char *text) {
    if (text == nullptr || !ensureKeys()) return nullptr;
    std::size_t len = std::strlen(text);
    // A DES block is 8 bytes and each byte takes 2 characters, so a valid length is a multiple of
    // 16. A text of 32 characters gives 16 bytes plus the closing NUL.
    if (len == 0 || len % 16 != 0) return nullptr;
    char *out = static_cast<char *>(malloc(len / 2 + 1));
    if (out == nullptr) return nullptr;
    desKeySchedule(g_desKey, 0);
    std::uint8_t block[8];
    for (std::size_t off = 0; off < len; off += 16) {
        for (std::size_t i = 0; i < 8; ++i) block[i] = readByteChars(text + off + 2 * i, kDesBase);
        desCryptBlock(block, reinterpret_cast<std::uint8_t *>(out) + off / 2);
    }
    out[len / 2] = '\0';
    cutAtPad(out);
    wipe(block, sizeof block);
    return out;
}

char *encodePasswdAES(const char *password) {
    if (password == nullptr || !ensureKeys()) return nullptr;
    std::size_t n = std::strlen(password);
    if (!passwordBytesOk(password, n)) return nullptr;
    // Rounds up, and unlike the DES form adds nothing to a full block: 5 characters become 16, 16
    // stay 16 and 17 become 32. A password that fills its blocks has no pad byte and is ended by
    // the decoder's NUL.
    std::size_t padded = (n + 15) / 16 * 16;
    char *out = static_cast<char *>(malloc(2 * padded + 1));
    if (out == nullptr) return nullptr;
    // A fresh context for each text starts the chain at the same vector, so equal passwords give
    // equal texts under one key setting.
    aesCipherCtx ctx;
    if (!textCipherInit(&ctx)) {
        free(out);
        wipe(&ctx, sizeof ctx);
        return nullptr;
    }
    std::uint8_t block[16], enc[16];
    for (std::size_t off = 0; off < padded; off += 16) {
        for (std::size_t i = 0; i < 16; ++i)
            block[i] = off + i < n ? static_cast<std::uint8_t>(password[off + i]) : kPad;
        // Each call moves the chain on in ctx, so the blocks must be coded from front to back;
        // decodePasswdAES walks them in the same order.
        aesCipherEncrypt(&ctx, block, enc);
        for (std::size_t i = 0; i < 16; ++i) writeByteChars(enc[i], kAesBase, out + 2 * (off + i));
    }
    out[2 * padded] = '\0';
    wipe(block, sizeof block);
    wipe(&ctx, sizeof ctx);
    return out;
}

char *decodePasswdAES(const char *text) {
    if (text == nullptr || !ensureKeys()) return nullptr;
    std::size_t len = std::strlen(text);
    // 16 bytes at 2 characters each make 32 characters a block; other lengths cannot come from
    // encodePasswdAES.
    if (len == 0 || len % 32 != 0) return nullptr;
    char *out = static_cast<char *>(malloc(len / 2 + 1));
    if (out == nullptr) return nullptr;
    aesCipherCtx ctx;
    if (!textCipherInit(&ctx)) {
        free(out);
        wipe(&ctx, sizeof ctx);
        return nullptr;
    }
    std::uint8_t block[16];
    for (std::size_t off = 0; off < len; off += 32) {
        for (std::size_t i = 0; i < 16; ++i) block[i] = readByteChars(text + off + 2 * i, kAesBase);
        aesCipherDecrypt(&ctx, block, reinterpret_cast<std::uint8_t *>(out) + off / 2);
    }
    out[len / 2] = '\0';
    cutAtPad(out);
    wipe(&ctx, sizeof ctx);
    return out;
}

char *encodePasswd(const char *key, const char *password) {
    // Runs before the key argument is applied, so a key file that cannot be loaded fails the call
    // and leaves the DES key as it was. The result belongs to the caller, who gives it back
    // through freePasswd.
    if (!ensureKeys()) return nullptr;
    if (key != nullptr) setDesKeyText(key);
    return g_cipherAes ? encodePasswdAES(password) : encodePasswdDES(password);
}

char *decodePasswd(const char *key, const char *text) {
    if (!ensureKeys()) return nullptr;
    // The key argument concerns DES only; an AES text is decoded with the loaded AES key whatever
    // is passed here.
    if (key != nullptr) setDesKeyText(key);
    if (text == nullptr) return nullptr;
    // The two alphabets do not meet: a text's first character tells its form.
    unsigned char first = static_cast<unsigned char>(text[0]);
    // A text starting with '8' (0x38) is decoded as AES even when DES is the current choice, so
    // stored texts stay readable after a switch. A first character outside both ranges falls back
    // to the current choice.
    bool aes = first >= 0x21 && first <= 0x30   ? false
               : first >= 0x31 && first <= 0x40 ? true
                                                : g_cipherAes != 0;
    return aes ? decodePasswdAES(text) : decodePasswdDES(text);
}

void freePasswd(char *text) {
    if (text == nullptr) return;
    // Clears the whole allocation instead of stopping at the NUL, because cutAtPad leaves bytes
    // behind the cut. This needs a pointer that came from malloc.
    wipe(text, malloc_usable_size(text));
    free(text);
}

// ---- DES ----

void desKeySchedule(const std::uint8_t *key, int mode) {
    // A weak key (the all-NUL key of an empty key text among them) still gets its schedule;
    // nettle's report of it does not matter here.
    (void)des_set_key(&g_desSchedule, key);
    // Mode 1 encrypts, any other value decrypts. The schedule is the same for both; only the call
    // in desCryptBlock differs.
    g_desEncrypt = mode == 1;
}

// Works on exactly one 8-byte block under the last schedule set. in and out may be the same
// buffer, as encodeDes uses it.
void desCryptBlock(const std::uint8_t *in, std::uint8_t *out) {
    if (g_desEncrypt)
        des_encrypt(&g_desSchedule, DES_BLOCK_SIZE, out, in);
    else
        des_decrypt(&g_desSchedule, DES_BLOCK_SIZE, out, in);
}

// ---- AES ----

int aesKeySetup(aesCipherCtx *ctx, const std::uint8_t *key, int bits) {
    // Only 128-bit keys are taken, because the nettle calls below are the AES-128 ones.
    if (ctx == nullptr || key == nullptr || bits != 128) return -1;
    aes128_ctx enc, dec;
    aes128_set_encrypt_key(&enc, key);
    // The decryption keys are derived from the finished encryption keys, so this order is fixed.
    aes128_invert_key(&dec, &enc);
    // The arrays may be larger than nettle's context, so they are cleared first and no bytes of an
    // earlier key remain behind the copy.
    std::memset(ctx->encKeys, 0, sizeof ctx->encKeys);
    std::memset(ctx->decKeys, 0, sizeof ctx->decKeys);
    std::memcpy(ctx->encKeys, &enc, sizeof enc);
    std::memcpy(ctx->decKeys, &dec, sizeof dec);
    // 128 / 32 + 6 = 10, the round count of AES-128.
    ctx->rounds = bits / 32 + 6;
    wipe(&enc, sizeof enc);
    wipe(&dec, sizeof dec);
    return 0;
}

void aesEncryptBlock(const aesCipherCtx *ctx, const std::uint8_t *in, std::uint8_t *out) {
    aes128_ctx enc;
    // Copied back into a real nettle context, since ctx stores the schedule only as plain array
    // contents. The copy holds key material and is wiped before returning.
    std::memcpy(&enc, ctx->encKeys, sizeof enc);
    aes128_encrypt(&enc, AES_BLOCK_SIZE, out, in);
    wipe(&enc, sizeof enc);
}

void aesDecryptBlock(const aesCipherCtx *ctx, const std::uint8_t *in, std::uint8_t *out) {
    aes128_ctx dec;
    std::memcpy(&dec, ctx->decKeys, sizeof dec);
    aes128_decrypt(&dec, AES_BLOCK_SIZE, out, in);
    wipe(&dec, sizeof dec);
}

int aesCipherInit(aesCipherCtx *ctx, const std::uint8_t *key, int bits, int mode,
                  const std::uint8_t *iv) {
    if (ctx == nullptr || iv == nullptr) return -1;
    ctx->mode = static_cast<std::uint8_t>(mode);
    // The vector is copied, so the caller's array is not changed when the chain advances. Mode and
    // vector are set before the key is checked, so after -1 the context must not be used.
    std::memcpy(ctx->iv, iv, sizeof ctx->iv);
    return aesKeySetup(ctx, key, bits);
}

void aesCipherEncrypt(aesCipherCtx *ctx, const std::uint8_t *in, std::uint8_t *out) {
    switch (ctx->mode) {
        case AES_MODE_ECB:
            aesEncryptBlock(ctx, in, out);
            break;
        case AES_MODE_CBC:
            // The input is mixed into the stored vector, not into the caller's buffer, which stays
            // unchanged; the encrypted block then becomes the vector for the next call.
            for (int i = 0; i < 16; ++i) ctx->iv[i] ^= in[i];
            aesEncryptBlock(ctx, ctx->iv, out);
            std::memcpy(ctx->iv, out, 16);
            break;
        case AES_MODE_OFB:
            // The vector is encrypted over itself and serves as key stream; the data never passes
            // through the block cipher.
            aesEncryptBlock(ctx, ctx->iv, ctx->iv);
            for (int i = 0; i < 16; ++i) out[i] = ctx->iv[i] ^ in[i];
            break;
        default:
            break;
    }
}

void aesCipherDecrypt(aesCipherCtx *ctx, const std::uint8_t *in, std::uint8_t *out) {
    switch (ctx->mode) {
        case AES_MODE_ECB:
            aesDecryptBlock(ctx, in, out);
            break;
        case AES_MODE_CBC:
            aesDecryptBlock(ctx, in, out);
            for (int i = 0; i < 16; ++i) out[i] ^= ctx->iv[i];
            // The chain continues from the encrypted input, so in must still be intact here: in
            // this mode out must not overlap in.
            std::memcpy(ctx->iv, in, 16);
            break;
        case AES_MODE_OFB:
            // OFB combines the same key stream by XOR in both directions, so encrypting again
            // restores the data.
            aesCipherEncrypt(ctx, in, out);
            break;
        default:
            break;
    }
}

// ---- buffer cipher ----

int aesEncryptBuffer(const std::uint8_t *in, std::size_t len, std::uint8_t **out,
                     std::size_t *outLen, const std::uint8_t *key) {
    if (out == nullptr || outLen == nullptr || key == nullptr || (in == nullptr && len != 0))
        return -1;
    // Leaves room for the vector and the last block, so the size computed next cannot wrap around.
    if (len > SIZE_MAX - 32) return -1;
    // The result is the 16-byte vector, the whole blocks and one padded block. For 20 bytes whole
    // is 16 and size 48; for 32 bytes it is 32 and 64.
    std::size_t whole = len / 16 * 16, size = 16 + whole + 16;
    auto *buf = static_cast<std::uint8_t *>(malloc(size));
    if (buf == nullptr) return -1;
    aesCipherCtx ctx;
    // The random vector goes straight into the head of the result, where aesDecryptBuffer finds
    // it. A short count from randomBytes is a failure.
    if (randomBytes(buf, 16) != 16 || aesCipherInit(&ctx, key, 128, AES_MODE_CBC, buf) != 0) {
        free(buf);
        wipe(&ctx, sizeof ctx);
        return -1;
    }
    for (std::size_t off = 0; off < whole; off += 16)
        aesCipherEncrypt(&ctx, in + off, buf + 16 + off);
    std::uint8_t last[16];
    std::size_t rest = len - whole;
    // Skipped when nothing is left over, which also covers a null in with length 0.
    if (rest) std::memcpy(last, in + whole, rest);
    // Each pad byte holds the pad length: for 20 bytes of data 4 are left and twelve bytes of
    // value 12 follow. With no rest a full block of 16s is added, so there is always a count to
    // read back.
    std::memset(last + rest, static_cast<int>(16 - rest), 16 - rest);
    aesCipherEncrypt(&ctx, last, buf + 16 + whole);
    wipe(last, sizeof last);
    wipe(&ctx, sizeof ctx);
    *out = buf;
    *outLen = size;
    return 0;
}

int aesDecryptBuffer(const std::uint8_t *in, std::size_t len, std::uint8_t **out,
                     std::size_t *outLen, const std::uint8_t *key) {
    if (out == nullptr || outLen == nullptr || key == nullptr) return -1;
    // -2 means the input cannot be a result of aesEncryptBuffer, -1 a bad argument or a failed
    // setup. On either, *out and *outLen are not written.
    if (in == nullptr || len < 16 || len % 16 != 0) return -2;
    std::size_t dataLen = len - 16;
    // One byte more than the data, so that an empty result is still a buffer of its own.
    auto *buf = static_cast<std::uint8_t *>(malloc(dataLen + 1));
    if (buf == nullptr) return -1;
    aesCipherCtx ctx;
    if (aesCipherInit(&ctx, key, 128, AES_MODE_CBC, in) != 0) {
        free(buf);
        return -1;
    }
    for (std::size_t off = 0; off < dataLen; off += 16)
        aesCipherDecrypt(&ctx, in + 16 + off, buf + off);
    wipe(&ctx, sizeof ctx);
    std::size_t pad = 0;
    // An input of just the vector has no data block and thus no pad count; it gives a result of
    // length 0.
    if (dataLen > 0) {
        // The last byte is the pad length: 48 bytes of input hold 32 of data, and a last byte of
        // 12 leaves 20. Values outside 1 to 16 are never written by the encoder.
        pad = buf[dataLen - 1];
        if (pad == 0 || pad > 16) {
            wipe(buf, dataLen);
            free(buf);
            return -2;
        }
    }
    *out = buf;
    *outLen = dataLen - pad;
    return 0;
}

// Returns how many bytes were filled, which is less than n when getrandom fails, so callers must
// compare the result with n.
int randomBytes(void *buf, int n) {
    if (buf == nullptr || n < 1) return 0;
    auto *p = static_cast<unsigned char *>(buf);
    int done = 0;
    while (done < n) {
        ssize_t r = getrandom(p + done, static_cast<std::size_t>(n - done), 0);
        // Only an interrupted call is repeated; any other error ends the loop with the count
        // reached so far.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<int>(r);
    }
    return done;
}

}  // namespace qrn
