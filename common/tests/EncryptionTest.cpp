#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <thread>

using namespace Vexil;
using Vexil::test::LogCapture;
using Vexil::test::runPython;

namespace {

const std::string key = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
const std::string otherKey = "F00102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
const std::string iv = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string hexOf(const std::string& bytes)
{
    return bytesToHex(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// AES-256-GCM as the stored format defines it, computed by Python's cryptography: 16-byte IV, fixed additional data,
// zero padding to a multiple of 32. One output line per input line "plaintext key iv" (all hex, empty IV as "-").
std::vector<std::string> pythonEncrypt(const std::vector<std::array<std::string, 3>>& cases)
{
    std::string input;
    for (const auto& c : cases) input += hexOf(c[0]) + " " + c[1] + " " + (c[2].empty() ? "-" : c[2]) + "\n";
    auto py = runPython(R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
aad, default_iv = sys.argv[1].encode(), sys.argv[2]
for line in sys.stdin.read().split('\n')[:-1]:
    p, k, v = line.split(' ')
    p = bytes.fromhex(p)
    p += b'\0' * (-len(p) % 32)
    iv = bytes.fromhex(default_iv if v == '-' else v)
    print(AESGCM(bytes.fromhex(k)).encrypt(iv, p, aad).hex().upper())
)",
                        {aesAdditionalData, aesDefaultIvHex}, input);
    EXPECT_EQ(py.exitCode, 0) << py.err;
    std::vector<std::string> out;
    std::istringstream in(py.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(Encryption, AgreesWithPythonCryptography)
{
    std::vector<std::array<std::string, 3>> cases = {
        {"a", key, iv},
        {std::string(32, 'b'), key, iv},
        {std::string(33, 'c'), key, iv},
        {std::string("abc\0def", 7), key, iv},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC", lower(key), lower(iv)},
        {"uses the default IV", key, ""},
        {std::string(64, 'x'), otherKey, iv},
    };
    auto expected = pythonEncrypt(cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [plain, k, v] = cases[i];
        std::string cipher = aes256Encrypt(plain, k, v);
        EXPECT_EQ(cipher, expected[i]) << "case " << i;
        size_t blocks = (plain.size() + 31) / 32;
        EXPECT_EQ(cipher.size(), 64 * blocks + 32) << "case " << i;

        // Python's text decrypts here: the whole padded plaintext, then the text cut at its first zero byte.
        std::vector<unsigned char> padded;
        ASSERT_TRUE(aes256Decrypt(expected[i], k, v, padded)) << "case " << i;
        std::string full = plain + std::string(32 * blocks - plain.size(), '\0');
        EXPECT_EQ(std::string(padded.begin(), padded.end()), full) << "case " << i;
        EXPECT_EQ(AES256DecryptCipher(lower(expected[i]), k, v), std::string(plain.c_str())) << "case " << i;
        EXPECT_TRUE(aes256CanDecrypt(expected[i], k, v));
    }
}

TEST(Encryption, DefaultIvAndKeyCase)
{
    std::string withDefault = aes256Encrypt("secret", key, aesDefaultIvHex);
    EXPECT_EQ(aes256Encrypt("secret", key, ""), withDefault);
    EXPECT_EQ(aes256Encrypt("secret", lower(key), ""), withDefault);
    EXPECT_EQ(AES256DecryptCipher(withDefault, key, ""), "secret");
    EXPECT_NE(aes256Encrypt("secret", key, iv), withDefault);
}

TEST(Encryption, TamperedOrWrongInputsFailTheTag)
{
    std::string cipher = aes256Encrypt("top secret value", key, iv);
    ASSERT_EQ(cipher.size(), 96u);
    std::string cipherDigit = cipher, tagDigit = cipher;
    cipherDigit[5] = cipherDigit[5] == '0' ? '1' : '0';
    tagDigit[90] = tagDigit[90] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string cipher, key, iv;
    } cases[] = {{"wrong key", cipher, otherKey, iv},         {"wrong IV", cipher, key, std::string(32, '0')},
                 {"default IV", cipher, key, ""},             {"changed cipher digit", cipherDigit, key, iv},
                 {"changed tag digit", tagDigit, key, iv},    {"tag only", cipher.substr(64), key, iv},
                 {"block dropped", cipher.substr(32), key, iv}};
    for (const auto& c : cases) {
        LogCapture capture;
        std::vector<unsigned char> out{42};
        EXPECT_FALSE(aes256Decrypt(c.cipher, c.key, c.iv, out)) << c.name;
        EXPECT_EQ(out, std::vector<unsigned char>{42}) << c.name;
        EXPECT_FALSE(aes256CanDecrypt(c.cipher, c.key, c.iv)) << c.name;
        EXPECT_EQ(AES256DecryptCipher(c.cipher, c.key, c.iv), "") << c.name;
        EXPECT_TRUE(capture.contains("AES256 decryption operation failed. ", "---", "debug")) << c.name;
        EXPECT_TRUE(capture.contains("AES256DecryptCipher: Cannot decrypt the cipher", "---", "debug")) << c.name;
    }
}

TEST(Encryption, RefusedArgumentsAreLoggedWithoutSecrets)
{
    const std::string plain = "PLAINTEXT-MARKER";
    std::string badKey = key;
    badKey[10] = 'g';
    std::string cipher = aes256Encrypt(plain, key, iv);
    LogCapture capture;
    struct Encrypt {
        std::string plain, key, iv, message;
    } encrypts[] = {{"", key, iv, "Empty plaintext is given."},
                    {plain, key.substr(1), iv, "Key length is different from 64 bytes."},
                    {plain, key, iv + "00", "IV length is different from 32 bytes."},
                    {plain, badKey, iv, "Error decoding hex: "},
                    {plain, key, "A0A1A2A3A4A5A6A7A8A9AAABACADAEA-", "Error decoding hex: "}};
    for (const auto& e : encrypts) {
        EXPECT_EQ(aes256Encrypt(e.plain, e.key, e.iv), "") << e.message;
        EXPECT_TRUE(capture.contains(e.message, "---", "debug")) << e.message;
    }
    struct Decrypt {
        std::string cipher, key, iv, message;
    } decrypts[] = {{"", key, iv, "Empty ciphertext length."},
                    {cipher.substr(1), key, iv, "Invalid ciphertext length."},
                    {cipher, key + "0", iv, "Key length is different from 64 bytes."},
                    {cipher, key, iv.substr(2), "iv is different from 32 bytes."},
                    {cipher, badKey, iv, "Error decoding hex: "},
                    {"Z" + cipher.substr(1), key, iv, "Error decoding hex: "}};
    for (const auto& d : decrypts) {
        std::vector<unsigned char> out;
        EXPECT_FALSE(aes256Decrypt(d.cipher, d.key, d.iv, out)) << d.message;
        EXPECT_TRUE(capture.contains(d.message, "---", "debug")) << d.message;
    }
    EXPECT_EQ(AES256DecryptCipher(cipher, otherKey, iv), "");
    std::string logged = capture.all();
    for (const std::string& secret : {plain, key, lower(key), otherKey, badKey}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    }
}

TEST(Encryption, DeriveHexKeyAgreesWithPython)
{
    const std::string material = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeffFF";
    std::vector<std::string> secrets = {"abc", std::string(32, '\xff'), std::string(40, 'k'), "\xC3\xA9t\xC3\xA9"};
    std::string input;
    for (const auto& s : secrets) input += hexOf(s) + "\n";
    auto py = runPython(R"(
import sys
material = bytes.fromhex(sys.argv[1][:64])
for line in sys.stdin.read().split('\n')[:-1]:
    s = bytes.fromhex(line)[:32].ljust(32, b'\0')
    print(bytes((a + b) % 256 for a, b in zip(s, material)).hex().upper())
)",
                        {material}, input);
    ASSERT_EQ(py.exitCode, 0) << py.err;
    std::istringstream in(py.out);
    for (const auto& s : secrets) {
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(deriveHexKey(s, 32, material), line) << hexOf(s);
    }
    // Shorter keys take the first n bytes of both.
    EXPECT_EQ(deriveHexKey("abc", 2, "0102"), "6264");

    LogCapture capture;
    EXPECT_EQ(deriveHexKey("abc", 0, material), "");
    EXPECT_EQ(deriveHexKey("abc", 33, material + "00"), "");
    EXPECT_EQ(deriveHexKey("", 32, material), "");
    EXPECT_EQ(deriveHexKey("abc", 32, material.substr(0, 63)), "");
    EXPECT_EQ(capture.all(), "");  // the plain refusals are silent
    EXPECT_EQ(deriveHexKey("abc", 32, "x" + material.substr(1)), "");
    EXPECT_TRUE(capture.contains("Error decoding hex: ", "---", "debug"));
}

TEST(Encryption, ConcurrentCallsShareNothing)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                std::string value = "value " + std::to_string(t) + "/" + std::to_string(i);
                if (AES256DecryptCipher(aes256Encrypt(value, key, iv), key, iv) != value) ++failures;
                if (aes256CanDecrypt(aes256Encrypt(value, key, iv), otherKey, iv)) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}
