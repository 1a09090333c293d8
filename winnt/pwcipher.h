// Password texts: the printable enciphered form in which a user's Windows password is stored and
// sent, in its DES form and its AES-128 form, the cipher choice, the DES and AES block ciphers with
// their chaining modes, a buffer cipher with a random initialisation vector in front, and random
// bytes.
//
// A text has no header, no vector, no length and no mark of its form beyond its alphabet: the DES
// form is written in the characters 0x21 to 0x30, the AES form in 0x31 to 0x40. Texts are
// deterministic (equal passwords give equal texts) and carry no integrity check; with the default
// keys anyone who holds a text holds the password. Sites set their own keys in a key file (below).
//
// Keys: the DES key, the AES key and the AES vector have built-in defaults. The key file named by
// QRN_PASSWD_KEY_FILE (the environment, or the configuration that initPasswdCipher reads) replaces
// them. It holds lines "DES_KEY <16 hex digits>", "AES_KEY <32 hex digits>" and
// "AES_IV <32 hex digits>" (blank lines and lines beginning with '#' are skipped; a key not named
// keeps its default) and must be owned by the Administrators alias with no access for any other
// account. It is read on the first coding (or by initPasswdCipher). Every host that shares password
// texts must use the same keys.
//
// No lock: the cipher choice, the DES key and the current DES schedule are process-wide, so DES
// codings and encodePasswd/decodePasswd with a key must not run in two threads at once. AES block
// codings keep their state in their context.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrn {

// An AES cipher context, owned by its caller (as a rule a local variable).
struct aesCipherCtx {
    std::uint32_t encKeys[64];  // encryption round keys (44 used for a 128-bit key)
    std::uint32_t decKeys[64];  // decryption round keys
    int rounds;                 // key bits / 32 + 6
    std::uint8_t iv[16];        // the chaining block, updated in CBC and OFB modes
    std::uint8_t mode;          // AES_MODE_ECB, AES_MODE_CBC or AES_MODE_OFB
};
inline constexpr int AES_MODE_ECB = 0;
inline constexpr int AES_MODE_CBC = 1;
inline constexpr int AES_MODE_OFB = 2;

// ---- cipher choice ----
// Reads QRN_ENABLE_TAV, QRN_EXEC_PASSWORD_CIPHER, TAV_EXEC_PASSWORD_CIPHER and
// QRN_PASSWD_KEY_FILE from the configuration in envdir. The deciding cipher key (the TAV one when
// QRN_ENABLE_TAV is "y" in any case) set to "aes128" in any case makes the choice AES-128 for the
// rest of the process; anything else leaves it. A key file named there is read now. 0, or -1 when
// the configuration or the key file cannot be read.
int initPasswdCipher(const char *envdir);
// initPasswdCipher on the directory named by the environment variable QRN_ENVDIR; -1 when it is
// unset or initPasswdCipher fails.
int initPasswdCipherEnv();
// 1 when the cipher choice is AES-128, 0 for DES.
int isAesPasswdCipher();

// ---- password texts ----
// All results are malloc buffers for the caller, who frees them with freePasswd; NULL when the
// password holds a byte outside 32..127, the text has the wrong length for its form (or is
// empty), the key file cannot be read, or memory runs out.
char *encodePasswdDES(const char *password);
char *decodePasswdDES(const char *text);
char *encodePasswdAES(const char *password);
char *decodePasswdAES(const char *text);
// encodePasswdDES without the check of the password's bytes.
char *encodePasswdDESUnchecked(const char *password);
// With a key (not NULL), its first 8 bytes (NUL-padded) become the DES key for the rest of the
// process. Then encodePasswd codes in the chosen form. decodePasswd reads the form from the text's
// alphabet (the cipher choice decides a text that begins with neither), so that a DES text still
// decodes where AES-128 is chosen.
char *encodePasswd(const char *key, const char *password);
char *decodePasswd(const char *key, const char *text);
// Zeroes a password or password text from the calls above and frees it (nothing for NULL).
void freePasswd(char *text);

// ---- DES block cipher ----
// Makes the schedule of the 8-byte key the current one: encryption order for mode 1, decryption
// order for any other value. Parity bits are ignored; weak keys are accepted.
void desKeySchedule(const std::uint8_t *key, int mode);
// Enciphers or deciphers one 8-byte block with the current schedule; in and out may be the same.
void desCryptBlock(const std::uint8_t *in, std::uint8_t *out);

// ---- AES block cipher ----
// Fills both round-key schedules and the round count of ctx; 0, or -1 for any key length but 128.
int aesKeySetup(aesCipherCtx *ctx, const std::uint8_t *key, int bits);
// One 16-byte block.
void aesEncryptBlock(const aesCipherCtx *ctx, const std::uint8_t *in, std::uint8_t *out);
void aesDecryptBlock(const aesCipherCtx *ctx, const std::uint8_t *in, std::uint8_t *out);
// Stores the mode and the 16 bytes at iv, then returns aesKeySetup's result.
int aesCipherInit(aesCipherCtx *ctx, const std::uint8_t *key, int bits, int mode,
                  const std::uint8_t *iv);
// One 16-byte block by the context's mode (in and out distinct); out is left untouched for an
// unknown mode.
void aesCipherEncrypt(aesCipherCtx *ctx, const std::uint8_t *in, std::uint8_t *out);
void aesCipherDecrypt(aesCipherCtx *ctx, const std::uint8_t *in, std::uint8_t *out);

// ---- buffer cipher ----
// AES-128-CBC of a whole buffer with the caller's 16-byte key: a random vector of 16 bytes, then
// the data padded to whole blocks (pad value 16 - len % 16, a whole block of 16s when the length
// is a multiple of 16). 0 with a malloc buffer in *out (the caller frees it) and its size in
// *outLen; -1 when memory runs out (or the size does not fit).
int aesEncryptBuffer(const std::uint8_t *in, std::size_t len, std::uint8_t **out,
                     std::size_t *outLen, const std::uint8_t *key);
// The reverse: 0 with the data; -1 when memory runs out; -2 for a length that is not a multiple
// of 16 (or below 16) or a pad value of 0 or above 16.
int aesDecryptBuffer(const std::uint8_t *in, std::size_t len, std::uint8_t **out,
                     std::size_t *outLen, const std::uint8_t *key);

// Fills n bytes from the kernel's random source; returns n (0 for a NULL buffer or n below 1).
int randomBytes(void *buf, int n);

}  // namespace qrn
