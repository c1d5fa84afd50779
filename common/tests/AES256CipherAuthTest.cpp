/*
 * Checks the stored form of AES256CipherAuth across four cases. Values of several lengths
 * round-trip in upper- and lower-case hex, and Python's AES-GCM opens the record with the same key
 * and additional data. Malformed texts and a different key are refused, and no record is made
 * without a random IV. Failures are also checked for what they log and for leaking nothing secret.
 */
#include "common/AES256CipherAuth.h"
#include "common/Encryption.h"
#include "common/tests/FailingRandom.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>

using Vexil::AES256CipherAuth;
using Vexil::test::LogCapture;

namespace {

const std::string key = "8899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF0011223344556677";
const std::string otherKey = "0099AABBCCDDEEFF00112233445566778899AABBCCDDEEFF0011223344556677";

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

TEST(AES256CipherAuth, SerialisedRecordRoundTrips)
{
    struct Case {
        std::string value;
        size_t length;
    } cases[] = {{"k", 128}, {std::string(32, 'p'), 128}, {std::string(33, 'p'), 192}, {"p\xC3\xA4ss w\xC3\xB6rd", 128}};
    for (const auto& c : cases) {
        AES256CipherAuth made(c.value, key, false);
        ASSERT_TRUE(made.isValid()) << c.value;
        EXPECT_EQ(made.getValue(), c.value);
        std::string text = made.serialize();
        EXPECT_EQ(text.size(), c.length) << c.value;
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
        EXPECT_TRUE(AES256CipherAuth::isValidSerializedString(text));

        // A lower-case copy must be read too, and serialising it gives back the stored text
        // unchanged rather than an upper-case copy.
        for (const std::string& stored : {text, lower(text)}) {
            AES256CipherAuth read(stored, key, true);
            EXPECT_TRUE(read.isValid()) << stored;
            EXPECT_EQ(read.getValue(), c.value);
            EXPECT_EQ(read.serialize(), stored);
        }
        // A fresh IV each time, so the same value never gives the same text.
        AES256CipherAuth again(c.value, key, false);
        EXPECT_NE(again.serialize(), text);
        EXPECT_EQ(AES256CipherAuth(again.serialize(), key, true).getValue(), c.value);
    }
}

// The record is the IV followed by an encrypted value text that any reader of the format can open.
TEST(AES256CipherAuth, PythonReadsTheRecord)
{
    std::string text = AES256CipherAuth("manager auth key", key, false).serialize();
    // The first 32 hex digits are the IV, and the rest is ciphertext with its tag, as
    // AESGCM.decrypt takes it. The printed length 32 shows the 16-byte value padded with zero
    // bytes.
    auto py = Vexil::test::runPython(R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
text, key, aad = sys.argv[1:4]
plain = AESGCM(bytes.fromhex(key)).decrypt(bytes.fromhex(text[:32]), bytes.fromhex(text[32:]), aad.encode())
print(plain.rstrip(b'\0').decode(), len(plain))
)",
                                     {text, key, Vexil::aesAdditionalData});
    EXPECT_EQ(py.exitCode, 0) << py.err;
    EXPECT_EQ(py.out, "manager auth key 32\n");
}

TEST(AES256CipherAuth, RefusedTextsAndKeys)
{
    std::string good = AES256CipherAuth("the value", key, false).serialize();
    LogCapture capture;
    // The refused forms are an odd length, a non-hex digit, a space inside and the empty text.
    // Each leaves an object with no value and no record.
    for (const std::string& bad : {good.substr(0, 127), good.substr(0, 127) + "g", good.substr(0, 60) + " " +
                                   good.substr(61), std::string()}) {
        EXPECT_FALSE(AES256CipherAuth::isValidSerializedString(bad)) << bad;
        AES256CipherAuth read(bad, key, true);
        EXPECT_FALSE(read.isValid());
        EXPECT_EQ(read.getValue(), "");
        EXPECT_EQ(read.serialize(), "");
    }
    EXPECT_TRUE(capture.contains("AES256CipherAuth::isValidSerializedString: Invalid IV or Cipher: ", "---", "debug"));
    EXPECT_TRUE(capture.contains("AES256CipherAuth: Invalid serialized string: ", "---", "debug"));

    // Under another key decryption fails, and the object is as empty as for a malformed text.
    AES256CipherAuth wrongKey(good, otherKey, true);
    EXPECT_FALSE(wrongKey.isValid());
    EXPECT_EQ(wrongKey.getValue(), "");
    EXPECT_EQ(wrongKey.serialize(), "");
    EXPECT_TRUE(capture.contains("AES256CipherAuth: Couldn't decrypt - Invalid encryption key.", "---", "debug"));

    // Making a record is refused both for an empty value and for a key two hex digits short.
    for (const auto& [value, k] : {std::pair<std::string, std::string>{"", key}, {"the value", key.substr(2)}}) {
        AES256CipherAuth made(value, k, false);
        EXPECT_FALSE(made.isValid());
        EXPECT_EQ(made.serialize(), "");
        EXPECT_EQ(made.getValue(), "");
    }
    EXPECT_TRUE(capture.contains("AES256CipherAuth: Couldn't encrypt - invalid encryption key", "---", "debug"));

    // Neither the secret nor its stored text reaches the log.
    std::string logged = capture.all();
    EXPECT_EQ(logged.find("the value"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(good.substr(0, 100)), std::string::npos) << logged;
    EXPECT_EQ(logged.find(key), std::string::npos) << logged;
}

TEST(AES256CipherAuth, NoRandomIvMeansNoRecord)
{
    LogCapture capture;
    {
        // While this object lives, random bytes cannot be had, and the block ends it before the
        // log is checked.
        Vexil::test::FailingRandom failing;
        AES256CipherAuth made("the value", key, false);
        EXPECT_FALSE(made.isValid());
        EXPECT_EQ(made.serialize(), "");  // never the value under the fixed default IV
        EXPECT_EQ(made.getValue(), "");
    }
    EXPECT_TRUE(capture.contains("AES256CipherAuth: Couldn't encrypt - no random IV", "---", "debug")) << capture.all();
}
