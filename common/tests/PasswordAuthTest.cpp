/*
 * Checks PasswordAuth's stored text format and its PBKDF2 hashing against Python's hashlib, which
 * is run as a child process through runPython. A stored text is one algorithm digit, then the salt
 * characters, the hash as upper-case hex, and the iteration count in hex. Algorithm 0 uses
 * SHA3-512 with 128 salt characters and algorithm 1 uses SHA3-256 with 64. The tests cover new
 * hashes, parsing and verifying stored texts, refusing malformed texts along with their log
 * messages, the empty object, and a failing random source.
 */
#include "common/CommonFunctions.h"
#include "common/tests/FailingRandom.h"
#include "testing/support/TestSupport.h"
#include "common/PasswordAuth.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

using Vexil::PasswordAuth;
using Vexil::test::LogCapture;
using Vexil::test::runPython;

namespace {

// The password travels to Python as hex, so NULs and bytes above 0x7F survive the space-separated
// input line.
std::string hexOf(const std::string& bytes)
{
    return Vexil::bytesToHex(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

std::string lower(std::string text)
{
    // The cast through unsigned char keeps tolower defined for bytes above 0x7F.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Python's PBKDF2 of the password salted with the salt text's characters, as upper-case hex.
// One output line per input line "algorithm salt-text password-hex iterations".
std::vector<std::string> pythonHashes(const std::string& input)
{
    // The salt is hashed as its own characters through salt.encode() and is not decoded from hex.
    // The output length follows the algorithm, 64 bytes for 0 and 32 for 1, and because of
    // split('\n')[:-1] every input line must end with a newline.
    auto py = runPython(R"(
import hashlib, sys
for line in sys.stdin.read().split('\n')[:-1]:
    a, salt, password, iterations = line.split(' ')
    name, length = [('sha3_512', 64), ('sha3_256', 32)][int(a)]
    print(hashlib.pbkdf2_hmac(name, bytes.fromhex(password), salt.encode(), int(iterations), length).hex().upper())
)",
                        {}, input);
    EXPECT_EQ(py.exitCode, 0) << py.err;
    std::vector<std::string> out;
    std::istringstream in(py.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// %X gives upper-case hex with no leading zeros, so 100500 becomes 18894, just as the stored text
// carries it.
std::string iterationsHex(int iterations)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", iterations);
    return text;
}

}  // namespace

TEST(PasswordAuth, NewHashAgreesWithPython)
{
    // The password holds bytes above 0x7F, so hashing must work on raw bytes rather than ASCII
    // text.
    const std::string password = "p\xC3\xA4ssw\xC3\xB6rd!";
    PasswordAuth made(password);
    ASSERT_TRUE(made.isSet());
    EXPECT_EQ(made.getAlgorithm(), 0);
    std::string text = made.toString();
    // 262 = 1 algorithm digit + 128 salt characters + 128 hash characters + 5 hex digits of the
    // default count 100500 (18894).
    ASSERT_EQ(text.size(), 262u);
    EXPECT_EQ(text.substr(0, 1), "0");
    EXPECT_EQ(text.substr(257), "18894");
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;

    std::string salt = text.substr(1, 128);
    auto expected = pythonHashes("0 " + salt + " " + hexOf(password) + " 100500\n");
    ASSERT_EQ(expected.size(), 1u);
    // Python, hashing the same salt text and password with 100500 iterations, must reproduce the
    // hash field, characters 129 to 256.
    EXPECT_EQ(text.substr(129, 128), expected[0]);

    EXPECT_TRUE(made.verify(password));
    EXPECT_FALSE(made.verify(password + " "));
    EXPECT_FALSE(made.verify(""));

    PasswordAuth second(password);
    // Each construction draws a new salt from the random source, so equal passwords give different
    // texts.
    EXPECT_NE(second.toString().substr(1, 128), salt);  // a fresh salt each time
}

TEST(PasswordAuth, StoredTextsVerifyAsPythonComputes)
{
    // The cases cover both algorithms, a lower-case salt, an empty password, bytes above 0x7F and
    // an embedded NUL; the NUL case uses the length constructor so all 10 bytes are kept.
    struct Case {
        int algorithm;
        std::string salt, password;
        int iterations;
    } cases[] = {
        {0, std::string(128, 'A'), "secret", 1},
        {0, lower(std::string(64, 'B') + std::string(64, 'e')), "lower-case salt", 3},  // salts with its own case
        {0, std::string(128, '7'), "", 2},
        {1, std::string(64, 'C'), "\xE6\x97\xA5\xE6\x9C\xAC", 26},
        {1, "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123", std::string("nul\0inside", 10), 1},
    };
    // All cases go to one Python run, one line each, and the hashes come back in the same order.
    std::string input;
    for (const auto& c : cases) {
        input += std::to_string(c.algorithm) + " " + c.salt + " " + hexOf(c.password) + " " +
                 std::to_string(c.iterations) + "\n";
    }
    auto hashes = pythonHashes(input);
    ASSERT_EQ(hashes.size(), std::size(cases));
    for (size_t i = 0; i < hashes.size(); ++i) {
        const auto& c = cases[i];
        // The stored text is assembled from its parts, so SetFromString must accept it and
        // toString must give it back unchanged, lower-case salt included.
        std::string text = std::to_string(c.algorithm) + c.salt + hashes[i] + iterationsHex(c.iterations);
        PasswordAuth stored;
        stored.SetFromString(text);
        ASSERT_TRUE(stored.isSet()) << i;
        EXPECT_EQ(stored.getAlgorithm(), c.algorithm);
        EXPECT_EQ(stored.toString(), text) << i;
        EXPECT_TRUE(stored.verify(c.password)) << i;
        EXPECT_FALSE(stored.verify(c.password + "x")) << i;

        // Lower-case hash digits are a different text: they never verify.
        PasswordAuth lowered;
        // Only the hash field is lowered while the salt keeps its case, so the text still parses
        // and the object is set.
        lowered.SetFromString(text.substr(0, 1 + c.salt.size()) + lower(hashes[i]) + iterationsHex(c.iterations));
        ASSERT_TRUE(lowered.isSet());
        EXPECT_FALSE(lowered.verify(c.password)) << i;
    }
}

TEST(PasswordAuth, InvalidTextsLeaveTheObjectUnset)
{
    const std::string salt1(64, 'a'), hash1(64, 'b');
    // valid0 is an algorithm 0 text of the minimal shape: 256 salt and hash characters and the
    // five-digit count.
    const std::string valid0 = "0" + std::string(256, 'C') + "18894";
    // For algorithm 1 the text is 129 characters plus 1 to 8 iteration digits, so 129 and 138 are
    // out of range; the other cases cover a non-hex character, a space, an unknown type digit, and
    // counts of 0 or above 7fffffff.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"", "Empty or invalid string"},
        {"1" + salt1 + hash1 + "g", "Empty or invalid string"},
        {"1" + salt1 + " " + hash1.substr(1) + "1", "Empty or invalid string"},
        {"2" + salt1 + hash1 + "1", "Invalid type"},
        {"1" + salt1 + hash1, "Invalid length"},                    // 129
        {"1" + salt1 + hash1 + "123456789", "Invalid length"},      // 138
        {"0" + salt1 + hash1 + "1", "Invalid length"},              // algorithm 0 needs 258
        {"1" + salt1 + hash1 + "80000000", "Invalid iterations"},   // beyond a signed 32-bit number
        {"1" + salt1 + hash1 + "ffffffff", "Invalid iterations"},
        {"1" + salt1 + hash1 + "0", "Invalid iterations"},
    };
    // Each case starts from a set object, which shows that a failed SetFromString clears the
    // earlier value instead of keeping it. It must not throw, must log the specific reason at
    // debug and a general error, and must keep the text itself out of the log.
    for (const auto& c : cases) {
        LogCapture capture;
        PasswordAuth auth;
        auth.SetFromString(valid0);
        ASSERT_TRUE(auth.isSet());
        EXPECT_FALSE(PasswordAuth::isValidSerializedString(c.text)) << c.message;
        EXPECT_NO_THROW(auth.SetFromString(c.text));
        EXPECT_FALSE(auth.isSet()) << c.message;
        EXPECT_EQ(auth.toString(), "");
        EXPECT_FALSE(auth.verify(""));
        EXPECT_TRUE(capture.contains("PasswordAuth::isValidSerializedString: " + c.message, "---", "debug"))
            << c.message << "\n" << capture.all();
        EXPECT_TRUE(capture.contains("PasswordAuth::SetFromString: Serialized string not valid", "---", "error"));
        EXPECT_EQ(capture.all().find(salt1), std::string::npos) << capture.all();  // stored texts stay out of the log
    }
    // The extremes that are still valid.
    EXPECT_TRUE(PasswordAuth::isValidSerializedString("1" + salt1 + hash1 + "7fffffff"));
    EXPECT_TRUE(PasswordAuth::isValidSerializedString("1" + salt1 + hash1 + "1"));
    EXPECT_TRUE(PasswordAuth::isValidSerializedString("0" + std::string(256, 'd') + "00000001"));
}

TEST(PasswordAuth, EmptyObject)
{
    PasswordAuth empty;
    EXPECT_FALSE(empty.isSet());
    EXPECT_EQ(empty.getAlgorithm(), 0);
    EXPECT_EQ(empty.toString(), "");
    EXPECT_FALSE(empty.verify(""));
    EXPECT_FALSE(empty.verify("anything"));
    // algorithms() is indexed by the algorithm digit; saltLength 32 fits the 64 salt characters of
    // algorithm 1, two hex digits per byte.
    EXPECT_EQ(PasswordAuth::algorithms().at(0).name, std::string("PBKDF2_SHA3_512"));
    EXPECT_EQ(PasswordAuth::algorithms().at(1).saltLength, 32u);
}

TEST(PasswordAuth, NoSaltMeansNoHash)
{
    LogCapture capture;
    // While FailingRandom lives, random byte generation fails; with no salt the constructor leaves
    // the object unset, and the password never reaches the log.
    Vexil::test::FailingRandom failing;
    PasswordAuth made("Hunter2-secret");
    EXPECT_FALSE(made.isSet());
    EXPECT_EQ(made.toString(), "");
    EXPECT_FALSE(made.verify("Hunter2-secret"));
    EXPECT_TRUE(capture.contains("genRandHexString: Error generating random bytes.", "---", "debug"));
    EXPECT_EQ(capture.all().find("Hunter2"), std::string::npos);
}
