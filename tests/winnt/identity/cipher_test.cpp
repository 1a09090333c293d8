/*
 * Checks the password cipher from three sides: against fixed texts, against what openssl computes
 * for the same padded bytes, and by decoding what was just encoded. The fixture's two oracles
 * rebuild the DES and AES text forms outside the tested code, so a test can compare any password
 * and not only the recorded ones. Block, chaining and buffer routines are checked beneath that,
 * with published vectors. The DES key, the loaded key file and the choice of form outlive a single
 * call, so tests that read a configuration or key file do their coding through idtest::inChild and
 * compare the string it returns.
 */
#include "winnt/pwcipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "idtest.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;
using idtest::hex;
using idtest::unhex;

// The keys and vector the encoders must use when nothing else is configured: 8 bytes for DES, 16
// each for AES, in the hex that openssl takes. The golden test fails if these and the built-in
// defaults ever differ.
const char kDesKey[] = "5e0b7ac1f2934d68";
const char kAesKey[] = "c748a5a0ec079c53614069e6b5fc9195";
const char kAesIv[] = "08d3f61b9c4a7e2530bf6ad9147ce281";

// Takes ownership of a coder's result: the text is copied before freePasswd releases it. A refused
// coding comes back as "(null)", so refusals and results can be compared in the same way.
std::string take(char *text) {
    std::string s = text ? text : "(null)";
    freePasswd(text);
    return s;
}

// The text form of cipher bytes: low nibble first, from the form's first character.
std::string textOf(const std::string &bytes, char base) {
    std::string s;
    for (unsigned char b : bytes) {
        // With base '!' the byte 0x4f gives '0' (0x21 + 15) and then '%' (0x21 + 4). A nibble adds
        // at most 15, so base '!' spans '!' to '0' and base '1' spans '1' to '@'; the two
        // alphabets never overlap.
        s += static_cast<char>(base + (b & 15));
        s += static_cast<char>(base + (b >> 4));
    }
    return s;
}

class Cipher : public plat::test::StateRootTest {
protected:
    // A key file or configuration directory named in the caller's environment would replace the
    // default keys that the expected texts depend on.
    void SetUp() override {
        StateRootTest::SetUp();
        ::unsetenv("QRN_PASSWD_KEY_FILE");
        ::unsetenv("QRN_ENVDIR");
    }
    // The DES form as openssl computes it with the given key.
    std::string desOracle(const std::string &password, const char *key = kDesKey) {
        std::string padded = password;
        // DES padding is added even to a full block: "secret" gets 2 bytes, "12345678" gets 8 and
        // the empty password gets 8. This is why an empty password still has a 16-character DES
        // text.
        padded.append(8 - password.size() % 8, '\x1c');
        // The padding is already in place, hence -nopad. OpenSSL 3 keeps single DES in its legacy
        // provider, and naming one provider stops the default one from loading by itself, so both
        // are named.
        std::string out = idtest::opensslEnc(
            std::string("-des-ecb -nopad -provider legacy -provider default -K ") + key, padded,
            root().dir());
        // An empty result is replaced by a marker that is no cipher text, so a failed openssl run
        // shows up as such in the mismatch.
        return out.empty() ? "(openssl failed)" : textOf(out, '!');
    }
    std::string aesOracle(const std::string &password) {
        std::string padded = password;
        // Unlike the DES form, AES pads only an incomplete block: 6 characters get 10 bytes, 16
        // get none, and an empty password stays empty.
        if (password.size() % 16) padded.append(16 - password.size() % 16, '\x1c');
        std::string out =
            idtest::opensslEnc(std::string("-aes-128-cbc -nopad -K ") + kAesKey + " -iv " + kAesIv,
                               padded, root().dir());
        return out.empty() ? "(openssl failed)" : textOf(out, '1');
    }
};

TEST_F(Cipher, GoldenTextsWithTheDefaultKeysAgreeWithOpenssl) {
    struct Case {
        bool aes;
        const char *password, *text;
    };
    // The DES text of "12345678" ends with the whole text of the empty password: ECB enciphers
    // equal blocks equally, and both end in a block of pure padding.
    const Case cases[] = {
        {false, "", "-&&/!)*\"-(%\"&+.-"},
        {false, "secret", ".$*$0%($!.+/\"%*)"},
        {false, "12345678", "/!+*&&(+,!%'%0\"*-&&/!)*\"-(%\"&+.-"},
        {true, "secret", "@=:52:=21;1@6?267:?>43=;7174<?93"},
        {true, "12345678", "1@9>=<<74?:@1<84:?1:5@22=5141414"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        // The table is held against openssl first, so a wrong expected text can be told from a
        // wrong encoder or decoder.
        EXPECT_EQ(c.aes ? aesOracle(c.password) : desOracle(c.password), c.text);
        EXPECT_EQ(take(c.aes ? encodePasswdAES(c.password) : encodePasswdDES(c.password)), c.text);
        EXPECT_EQ(take(c.aes ? decodePasswdAES(c.text) : decodePasswdDES(c.text)), c.password);
    }
}

TEST_F(Cipher, EveryLengthUpTo32RoundTripsInBothForms) {
    // The first 32 characters include the blank and '~', the two ends of the printable ASCII
    // range.
    const std::string chars = "abcdefghijklmnopqrstuvwxyz ~!@#$%^&*()0123456789ABCDEF";
    for (size_t n = 0; n <= 32; ++n) {
        SCOPED_TRACE(n);
        std::string pw = chars.substr(0, n);
        std::string des = take(encodePasswdDES(pw.c_str()));
        // Two characters per byte and always some padding: 7 characters give 16, 8 give 32.
        ASSERT_EQ(des.size(), 16 * (n / 8 + 1));
        for (char c : des) ASSERT_TRUE(c >= 0x21 && c <= 0x30) << des;
        EXPECT_EQ(take(decodePasswdDES(des.c_str())), pw);
        std::string aes = take(encodePasswdAES(pw.c_str()));
        // Here the length is only rounded up to whole blocks: 0 gives 0, 16 gives 32 and 17 gives
        // 64.
        ASSERT_EQ(aes.size(), 32 * ((n + 15) / 16));
        for (char c : aes) ASSERT_TRUE(c >= 0x31 && c <= 0x40) << aes;
        if (n == 0) {
            // The empty password's AES text is empty, which its decoder refuses.
            EXPECT_EQ(take(decodePasswdAES(aes.c_str())), "(null)");
        } else {
            EXPECT_EQ(take(decodePasswdAES(aes.c_str())), pw);
        }
        // Neither length is a multiple of 8, so both forms are padded; 21 also needs a second AES
        // block, which brings the chaining into the comparison.
        if (n == 13 || n == 21) {
            EXPECT_EQ(aes, aesOracle(pw));
            EXPECT_EQ(des, desOracle(pw));
        }
    }
}

TEST_F(Cipher, PasswordBytesAndTextLengthsThatAreRefused) {
    EXPECT_NE(take(encodePasswdDES("a\x7f")), "(null)");
    EXPECT_NE(take(encodePasswdAES("a\x7f")), "(null)");
    // Control characters and bytes from 0x80 up are refused, while 0x7f just above is accepted.
    // The high bytes also catch a check that goes wrong where char is signed.
    for (const char *bad : {"a\tb", "a\x80", "\xff"}) {
        EXPECT_EQ(take(encodePasswdDES(bad)), "(null)");
        EXPECT_EQ(take(encodePasswdAES(bad)), "(null)");
    }
    // The unchecked variant skips that byte test: three bytes are padded to one block, giving 16
    // characters.
    EXPECT_EQ(take(encodePasswdDESUnchecked("a\tb")).size(), 16u);
    EXPECT_EQ(take(encodePasswdDES(nullptr)), "(null)");

    std::string des = take(encodePasswdDES("secret"));
    std::string aes = take(encodePasswdAES("secret"));
    // Lengths 0, 15 and 17: a DES text must be a non-empty multiple of 16 characters.
    for (const std::string &bad : {std::string(), des.substr(0, 15), des + "!"})
        EXPECT_EQ(take(decodePasswdDES(bad.c_str())), "(null)");
    EXPECT_EQ(take(decodePasswdAES("")), "(null)");
    EXPECT_EQ(take(decodePasswdAES(des.c_str())), "(null)");  // 16 characters
    EXPECT_EQ(take(decodePasswdAES(aes.substr(0, 31).c_str())), "(null)");
}

TEST_F(Cipher, AKeyArgumentBecomesTheDesKeyForLaterCodings) {
    // The key is the bytes of "abc" filled up with zeros to 8. The two calls after the first pass
    // no key, so they match only if the first one left its key in force.
    std::string oracle = desOracle("secret", "6162630000000000");
    EXPECT_EQ(take(encodePasswd("abc", "secret")), oracle);
    EXPECT_EQ(take(encodePasswdDES("secret")), oracle);
    EXPECT_EQ(take(decodePasswd(nullptr, oracle.c_str())), "secret");
    // Only the first 8 bytes of a longer key count.
    EXPECT_EQ(take(encodePasswd("12345678tail", "x")), desOracle("x", "3132333435363738"));
    // The AES form keeps its own key whatever the DES key is.
    EXPECT_EQ(take(encodePasswdAES("secret")), "@=:52:=21;1@6?267:?>43=;7174<?93");
}

TEST_F(Cipher, BlockCiphersMatchThePublishedVectors) {
    // DES: the classic "Now is t" block.
    std::vector<std::uint8_t> key = unhex("0123456789abcdef");
    std::uint8_t block[8];
    std::memcpy(block, "Now is t", 8);
    // desCryptBlock takes no key or direction; it works with whatever schedule was set last. The
    // second argument, 1 or 0, selects enciphering or deciphering, so the schedule must be set
    // again before the block can be turned back.
    desKeySchedule(key.data(), 1);
    desCryptBlock(block, block);  // in place
    EXPECT_EQ(hex(block, 8), "3fa40e8a984d4815");
    desKeySchedule(key.data(), 0);
    desCryptBlock(block, block);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block), 8), "Now is t");

    // AES-128, FIPS-197 appendix C.1.
    aesCipherCtx ctx;
    std::vector<std::uint8_t> k = unhex("000102030405060708090a0b0c0d0e0f");
    std::vector<std::uint8_t> pt = unhex("00112233445566778899aabbccddeeff");
    std::uint8_t out[16], back[16];
    ASSERT_EQ(aesKeySetup(&ctx, k.data(), 128), 0);
    EXPECT_EQ(ctx.rounds, 10);
    aesEncryptBlock(&ctx, pt.data(), out);
    EXPECT_EQ(hex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    aesDecryptBlock(&ctx, out, back);
    EXPECT_EQ(hex(back, 16), hex(pt.data(), 16));
    // Only 128-bit keys are taken; 192 and 256 are refused although AES itself defines them.
    for (int bits : {0, 64, 192, 256}) EXPECT_EQ(aesKeySetup(&ctx, k.data(), bits), -1);
}

TEST_F(Cipher, ChainingModesMatchTheNistExamples) {
    const std::vector<std::uint8_t> key = unhex("2b3f4c92420bce57e3989dce43c2c7c5");
    const std::vector<std::uint8_t> iv = unhex("000102030405060708090a0b0c0d0e0f");
    const char *plain[] = {"6bc1bee22e409f96e93d7e117393172a", "ae2d8a571e03ac9c9eb76fac45af8e51",
                           "30c81c46a35ce411e5fbc1191a0a52ef", "f69f2445df4f9b17ad2b417be66c3710"};
    struct Mode {
        int mode;
        const char *cipher[4];
    };
    const Mode modes[] = {
        {AES_MODE_ECB,
         {"3ad77bb40d7a3660a89ecaf32466ef97", "f5d3d58503b9699de785895a96fdbaaf",
          "43b1cd7f598ece23881b00e3ed030688", "7b0c785e27e8ad3f8223207104725dd4"}},
        {AES_MODE_CBC,
         {"7649abac8119b246cee98e9b12e9197d", "5086cb9b507219ee95db113a917678b2",
          "73bed6b8e3c1743b7116e69e22229516", "3ff1caa1681fac09120eca307586e1a7"}},
        {AES_MODE_OFB,
         {"3b3fd92eb72dad20333449f8e83cfb4a", "7789508d16918f03f53c52dac54ed825",
          "9740051e9c5fecf64344f7a82260edcc", "304c6528f659c77866a510d9c1d6ae5e"}},
    };
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.mode);
        // Each direction has its own context because the chaining state moves on with every block.
        // The four blocks must therefore be passed in order, and one shared context would advance
        // twice per block.
        aesCipherCtx enc, dec;
        ASSERT_EQ(aesCipherInit(&enc, key.data(), 128, m.mode, iv.data()), 0);
        ASSERT_EQ(aesCipherInit(&dec, key.data(), 128, m.mode, iv.data()), 0);
        for (int i = 0; i < 4; ++i) {
            std::vector<std::uint8_t> p = unhex(plain[i]);
            std::uint8_t c[16], back[16];
            aesCipherEncrypt(&enc, p.data(), c);
            EXPECT_EQ(hex(c, 16), m.cipher[i]);
            aesCipherDecrypt(&dec, c, back);
            EXPECT_EQ(hex(back, 16), plain[i]);
        }
    }
    // A mode outside the three above passes aesCipherInit, but the block calls then write nothing.
    // The 0xA5 fill makes any stray write visible.
    aesCipherCtx odd;
    ASSERT_EQ(aesCipherInit(&odd, key.data(), 128, 3, iv.data()), 0);
    std::uint8_t out[16];
    std::memset(out, 0xA5, sizeof out);
    aesCipherEncrypt(&odd, iv.data(), out);
    aesCipherDecrypt(&odd, iv.data(), out);
    std::string untouched;
    for (int i = 0; i < 16; ++i) untouched += "a5";
    EXPECT_EQ(hex(out, 16), untouched);
}

TEST_F(Cipher, BufferCipherCarriesItsVectorAndPadding) {
    const std::vector<std::uint8_t> key = unhex("2b3f4c92420bce57e3989dce43c2c7c5");
    const std::string data = "sixteen bytes!!!";
    for (size_t len : {size_t{0}, size_t{5}, size_t{16}}) {
        SCOPED_TRACE(len);
        std::uint8_t *enc = nullptr, *dec = nullptr;
        size_t encLen = 0, decLen = 99;
        ASSERT_EQ(aesEncryptBuffer(reinterpret_cast<const std::uint8_t *>(data.data()), len, &enc,
                                   &encLen, key.data()),
                  0);
        // The 16 bytes in front are the vector, followed by data that always gets padding: lengths
        // 0 and 5 give 32 in all, and 16 gives 48.
        EXPECT_EQ(encLen, 16 + 16 * (len / 16 + 1));
        // openssl agrees, the vector in front being the IV and the pad being PKCS#7.
        std::string ossl = idtest::opensslEnc(
            "-d -aes-128-cbc -K 2b3f4c92420bce57e3989dce43c2c7c5 -iv " + hex(enc, 16),
            std::string(reinterpret_cast<char *>(enc) + 16, encLen - 16), root().dir());
        EXPECT_EQ(ossl, data.substr(0, len));
        ASSERT_EQ(aesDecryptBuffer(enc, encLen, &dec, &decLen, key.data()), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dec), decLen), data.substr(0, len));
        free(dec);
        // A damaged pad value: 0 or above 16.
        for (std::uint8_t pad : {std::uint8_t{0}, std::uint8_t{17}}) {
            std::vector<std::uint8_t> bad(enc, enc + encLen);
            aesCipherCtx ctx;
            ASSERT_EQ(aesCipherInit(&ctx, key.data(), 128, AES_MODE_ECB, enc), 0);
            // Rebuild the last block so that it deciphers with that pad byte.
            std::uint8_t plainLast[16], prev[16];
            std::memcpy(prev, bad.data() + encLen - 32, 16);
            std::memset(plainLast, pad, 16);
            // CBC deciphers the last block and then XORs it with the cipher block before it, so
            // that XOR is applied here in advance. When encLen is 32, the block before is the
            // vector itself.
            for (int i = 0; i < 16; ++i) plainLast[i] ^= prev[i];
            aesEncryptBlock(&ctx, plainLast, bad.data() + encLen - 16);
            // The pointer still holds the address freed above; clearing it lets the check below
            // show that a refused buffer hands nothing back.
            dec = nullptr;
            EXPECT_EQ(aesDecryptBuffer(bad.data(), encLen, &dec, &decLen, key.data()), -2);
            EXPECT_EQ(dec, nullptr);
        }
        free(enc);
    }
    std::uint8_t *dec = nullptr;
    size_t decLen = 99;
    std::uint8_t sixteen[16] = {};
    // A buffer holding only the vector is valid and deciphers to nothing; decLen starts at 99, so
    // the 0 must have been written. One byte less, or an empty buffer, gives -2.
    EXPECT_EQ(aesDecryptBuffer(sixteen, 16, &dec, &decLen, key.data()), 0);
    EXPECT_EQ(decLen, 0u);
    free(dec);
    EXPECT_EQ(aesDecryptBuffer(sixteen, 15, &dec, &decLen, key.data()), -2);
    EXPECT_EQ(aesDecryptBuffer(sixteen, 0, &dec, &decLen, key.data()), -2);
}

TEST_F(Cipher, TheConfigurationChoosesTheForm) {
    struct Case {
        const char *conf, *tavConf;
        const char *expected;  // "<result> <choice> <form of encodePasswd>"
    };
    // QRN_ENABLE_TAV set to Y or y makes the TAV_ variable decide and the QRN_ one is ignored;
    // with n it is the reverse. Values are compared without regard to case.
    const Case cases[] = {
        {"QRN_EXEC_PASSWORD_CIPHER=AES128\n", "", "0 1 aes"},
        {"QRN_EXEC_PASSWORD_CIPHER=aes128\n", "", "0 1 aes"},
        {"QRN_EXEC_PASSWORD_CIPHER=des\n", "", "0 0 des"},
        {"", "", "0 0 des"},
        {"QRN_ENABLE_TAV=Y\n", "TAV_EXEC_PASSWORD_CIPHER=Aes128\n", "0 1 aes"},
        {"QRN_ENABLE_TAV=y\nQRN_EXEC_PASSWORD_CIPHER=aes128\n", "", "0 0 des"},
        {"QRN_ENABLE_TAV=n\nQRN_EXEC_PASSWORD_CIPHER=aes128\n", "TAV_EXEC_PASSWORD_CIPHER=x\n",
         "0 1 aes"},
    };
    std::string conf = root().path("conf");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        idtest::writeFile(conf + "/tav.conf", c.tavConf);
        idtest::writeFile(conf + "/qrn.conf",
                          "QRN_CONFDIR=" + conf + "\nQRN_SERVERDIR=/srv\n" + c.conf);
        // Each case needs a fresh state, since a choice of AES made by one case would otherwise
        // remain for the DES cases after it.
        EXPECT_EQ(idtest::inChild([&] {
                      int rc = initPasswdCipher(conf.c_str());
                      std::string text = take(encodePasswd(nullptr, "secret"));
                      // The alphabets are disjoint, so the first character alone tells the form.
                      return std::to_string(rc) + " " + std::to_string(isAesPasswdCipher()) +
                             (text[0] >= '1' ? " aes" : " des");
                  }),
                  c.expected);
    }
    // The choice only goes from DES to AES-128, and QRN_ENVDIR names the directory.
    idtest::writeFile(conf + "/tav.conf", "");
    // The four results: -1 while QRN_ENVDIR is unset, 0 with the AES configuration, 0 again after
    // the cipher line is removed, and 1 because AES stays chosen all the same.
    EXPECT_EQ(idtest::inChild([&] {
                  std::string r = std::to_string(initPasswdCipherEnv());
                  idtest::writeFile(conf + "/qrn.conf", "QRN_CONFDIR=" + conf +
                                                            "\nQRN_SERVERDIR=/srv\n"
                                                            "QRN_EXEC_PASSWORD_CIPHER=aes128\n");
                  ::setenv("QRN_ENVDIR", conf.c_str(), 1);
                  r += " " + std::to_string(initPasswdCipherEnv());
                  idtest::writeFile(conf + "/qrn.conf",
                                    "QRN_CONFDIR=" + conf + "\nQRN_SERVERDIR=/srv\n");
                  r += " " + std::to_string(initPasswdCipherEnv());
                  return r + " " + std::to_string(isAesPasswdCipher());
              }),
              "-1 0 0 1");
    EXPECT_EQ(idtest::inChild(
                  [&] { return std::to_string(initPasswdCipher(root().path("none").c_str())); }),
              "-1");
}

TEST_F(Cipher, DecodingTellsTheFormsApartByTheirAlphabets) {
    std::string conf = root().path("conf");
    idtest::writeFile(conf + "/tav.conf", "");
    idtest::writeFile(conf + "/qrn.conf", "QRN_CONFDIR=" + conf +
                                              "\nQRN_SERVERDIR=/srv\nQRN_EXEC_PASSWORD_CIPHER="
                                              "aes128\n");
    EXPECT_EQ(idtest::inChild([&] {
                  // Decoded once before AES is chosen and once after: texts stored in the DES form
                  // must stay readable when the configuration moves to AES.
                  std::string r = take(decodePasswd(nullptr, ".$*$0%($!.+/\"%*)"));
                  if (initPasswdCipher(conf.c_str()) != 0) return std::string("init failed");
                  r += " " + take(decodePasswd(nullptr, ".$*$0%($!.+/\"%*)"));
                  r += " " + take(decodePasswd(nullptr, "@=:52:=21;1@6?267:?>43=;7174<?93"));
                  return r;
              }),
              "secret secret secret");
}

TEST_F(Cipher, AKeyFileOfTheAdministratorsReplacesTheKeys) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the key file to another account";
    std::string keys = root().path("keys/pw.keys");
    auto codings = [&](const std::string &text, int mode, int uid) {
        idtest::writeFile(keys, text);
        EXPECT_EQ(::chmod(keys.c_str(), mode), 0);
        EXPECT_EQ(::chown(keys.c_str(), uid, 0), 0);
        // Setting the variable in here leaves the parent's environment alone. No initPasswdCipher
        // call is made, so the encoders must find the key file themselves.
        return idtest::inChild([&] {
            ::setenv("QRN_PASSWD_KEY_FILE", keys.c_str(), 1);
            return take(encodePasswdDES("secret")) + " " + take(encodePasswdAES("secret"));
        });
    };
    // Covers the accepted syntax: comment and blank lines, leading blanks, and either a blank or
    // '=' between name and value.
    const std::string good =
        "# site keys\n\nDES_KEY 0123456789abcdef\n  AES_KEY=2b3f4c92420bce57e3989dce43c2c7c5\n";
    // Only the key comes from the file; the vector remains the built-in one.
    std::string aes = idtest::opensslEnc(
        std::string("-aes-128-cbc -nopad -K 2b3f4c92420bce57e3989dce43c2c7c5 -iv ") + kAesIv,
        "secret" + std::string(10, '\x1c'), root().dir());
    EXPECT_EQ(codings(good, 0600, 0),
              desOracle("secret", "0123456789abcdef") + " " + textOf(aes, '1'));
    // Only the DES key named: the AES key keeps its default.
    EXPECT_EQ(codings("DES_KEY 0123456789ABCDEF\n", 0600, 0),
              desOracle("secret", "0123456789abcdef") + " @=:52:=21;1@6?267:?>43=;7174<?93");
    // Readable by others, owned by another account, or a bad line: no coding at all.
    EXPECT_EQ(codings(good, 0640, 0), "(null) (null)");
    EXPECT_EQ(codings(good, 0600, 1234), "(null) (null)");
    // Too few digits, a character that is not hex, and an unknown name. One bad line stops both
    // forms, even the one it does not concern.
    for (const char *bad : {"DES_KEY 0123\n", "DES_KEY 0123456789abcdeg\n", "IV 00\n"})
        EXPECT_EQ(codings(bad, 0600, 0), "(null) (null)") << bad;
    // Named by the configuration that initPasswdCipher reads.
    std::string conf = root().path("conf");
    idtest::writeFile(conf + "/tav.conf", "");
    idtest::writeFile(
        conf + "/qrn.conf",
        "QRN_CONFDIR=" + conf + "\nQRN_SERVERDIR=/srv\nQRN_PASSWD_KEY_FILE=" + keys + "\n");
    idtest::writeFile(keys, good);
    ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);
    ASSERT_EQ(::chown(keys.c_str(), 0, 0), 0);
    // The fixture cleared QRN_PASSWD_KEY_FILE, so the file can only be found through qrn.conf.
    EXPECT_EQ(idtest::inChild([&] {
                  std::string r = std::to_string(initPasswdCipher(conf.c_str()));
                  return r + " " + take(encodePasswdDES("secret"));
              }),
              "0 " + desOracle("secret", "0123456789abcdef"));
    // With the file readable by others, initPasswdCipher itself reports the failure, before any
    // password is coded.
    ASSERT_EQ(::chmod(keys.c_str(), 0644), 0);
    EXPECT_EQ(idtest::inChild([&] { return std::to_string(initPasswdCipher(conf.c_str())); }),
              "-1");
}

TEST_F(Cipher, RandomBytesFillTheWholeBuffer) {
    // 37 is no multiple of a usual word or block size, so a fill that works in whole units would
    // have to handle the remainder.
    std::uint8_t a[37] = {}, b[37] = {};
    EXPECT_EQ(randomBytes(a, 37), 37);
    EXPECT_EQ(randomBytes(b, 37), 37);
    EXPECT_NE(hex(a, 37), hex(b, 37));
    // A null buffer or a zero length yields a count of 0.
    EXPECT_EQ(randomBytes(nullptr, 4), 0);
    EXPECT_EQ(randomBytes(a, 0), 0);
}

}  // namespace
