/*
 * Tests the Diffie-Hellman exchange for both groups: two parties derive the same shared secret,
 * each draws a new public value, and a peer value is accepted only as plain decimal digits from 2
 * to the modulus minus 2. The DiffieHellmanMessage tests build an encrypted token and read it back
 * under a key, and check the decrypted plaintext's value, uuid and hash lines and the debug log
 * lines written when a token is rejected.
 */
#include "events/DiffieHellman.h"
#include "events/DiffieHellmanMessage.h"

#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

namespace {

using Vexil::DiffieHellman;
using Vexil::DiffieHellmanGroup;
using Vexil::DiffieHellmanMessage;

// The modulus of a group plus a small offset, in decimal.
std::string modulusPlus(DiffieHellmanGroup group, long offset)
{
    // The primary group uses the 3072-bit RFC 3526 prime and any other group uses the 2048-bit
    // one, matching the modulusBits expectations below.
    BIGNUM* p = group == DiffieHellmanGroup::primary ? BN_get_rfc3526_prime_3072(nullptr) : BN_get_rfc3526_prime_2048(nullptr);
    if (offset < 0) BN_sub_word(p, static_cast<BN_ULONG>(-offset));
    else BN_add_word(p, static_cast<BN_ULONG>(offset));
    // BN_bn2dec allocates the decimal text, which is freed with OPENSSL_free after it has been
    // copied.
    char* text = BN_bn2dec(p);
    std::string result(text);
    OPENSSL_free(text);
    BN_free(p);
    return result;
}

TEST(DiffieHellmanTest, BothSidesAgreeAndEveryDrawIsNew)
{
    for (const auto group : {DiffieHellmanGroup::primary, DiffieHellmanGroup::legacy}) {
        DiffieHellman ours(group);
        DiffieHellman theirs(group);
        ASSERT_TRUE(ours.isValid() && theirs.isValid());
        EXPECT_EQ(ours.modulusBits(), group == DiffieHellmanGroup::primary ? 3072u : 2048u);
        EXPECT_NE(ours.publicValue(), theirs.publicValue());
        // No secret exists until computeSharedSecret has succeeded.
        EXPECT_EQ(ours.sharedSecret(), "");
        ASSERT_TRUE(ours.computeSharedSecret(theirs.publicValue()));
        ASSERT_TRUE(theirs.computeSharedSecret(ours.publicValue()));
        EXPECT_EQ(ours.sharedSecret(), theirs.sharedSecret());
        EXPECT_GT(ours.sharedSecret().size(), 100u);
    }
}

TEST(DiffieHellmanTest, PeerValueMustBeDecimalDigitsInTheGroupsRange)
{
    for (const auto group : {DiffieHellmanGroup::primary, DiffieHellmanGroup::legacy}) {
        DiffieHellman ours(group);
        // Only 2 and the modulus minus 2 are accepted, the two ends of the range; leading zeros,
        // signs, spaces, hex and an oversized value are all refused.
        const std::vector<std::pair<std::string, bool>> cases = {
            {"2", true},
            {modulusPlus(group, -2), true},
            {"", false},
            {"0", false},
            {"1", false},
            {"00001", false},
            {modulusPlus(group, -1), false},
            {modulusPlus(group, 0), false},
            {modulusPlus(group, 1), false},
            {"-5", false},
            {"+5", false},
            {" 5", false},
            {"5 ", false},
            {"12ab", false},
            {"0x10", false},
            {std::string(4000, '9'), false},
        };
        for (const auto& [value, accepted] : cases) {
            EXPECT_EQ(ours.computeSharedSecret(value), accepted) << value.substr(0, 40);
            // The cases run in order on the same object, so a refused value must also clear a
            // secret computed for an earlier accepted one.
            EXPECT_EQ(ours.sharedSecret().empty(), !accepted) << value.substr(0, 40);
        }
    }
}

const std::string key = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

TEST(DiffieHellmanMessageTest, BuiltMessageReadsBackUnderTheSameKeyOnly)
{
    // The third argument selects building a token from the value; false reads a received token
    // instead.
    const DiffieHellmanMessage built("123456789", key, true);
    ASSERT_TRUE(built.valid);
    EXPECT_EQ(built.token.back(), '\n');
    EXPECT_EQ(built.uuid.size(), 36u);
    // The message hash is the SHA-256 hex of the value followed by the uuid.
    EXPECT_EQ(built.messageHash, Vexil::sha256Hex("123456789" + built.uuid));

    // Bytes after the token's terminating newline are ignored when reading.
    const DiffieHellmanMessage read(built.token + "trailing bytes", key, false);
    ASSERT_TRUE(read.valid);
    EXPECT_EQ(read.value, "123456789");
    EXPECT_EQ(read.uuid, built.uuid);
    EXPECT_EQ(read.messageHash, built.messageHash);

    Vexil::test::LogCapture log;
    // Differs from the key only in its first byte, which is enough for decryption to fail.
    const std::string otherKey = "FF" + key.substr(2);
    EXPECT_FALSE(DiffieHellmanMessage(built.token, otherKey, false).valid);
    EXPECT_TRUE(log.contains("Cannot decrypt token : " + built.token.substr(0, 64), "DiffieHellman", "debug")) << log.all();
    EXPECT_EQ(log.all().find(otherKey), std::string::npos);
}

TEST(DiffieHellmanMessageTest, ReceivedPlaintextIsChecked)
{
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string hash = Vexil::sha256Hex("42" + uuid);
    struct Case {
        std::string plaintext;
        const char* record;  // empty: valid
    };
    // The second case shows that blank lines are skipped; the later cases cover an extra line, a
    // missing hash and a uuid that no longer matches the hash.
    const std::vector<Case> cases = {
        {"42\n" + uuid + "\n" + hash, ""},
        {"\n42\n\n" + uuid + "\n\n" + hash + "\n", ""},
        {"42\n" + uuid + "\n" + hash + "\nmore", "Invalid DiffieHellmanMessage : more"},
        {"42\n" + uuid, "One of the required information missing from DiffieHellmanMessage token => 42"},
        {"42\n" + std::string("1f8fad5b-d9cb-469f-a165-70867728950e") + "\n" + hash,
         "DiffieHellmanMessage message hash does not match "},
    };
    for (const auto& c : cases) {
        Vexil::test::LogCapture log;
        const DiffieHellmanMessage read(Vexil::aes256Encrypt(c.plaintext, key, "") + "\n", key, false);
        // An empty expected log line marks a case that must be read as valid.
        EXPECT_EQ(read.valid, *c.record == '\0') << c.plaintext;
        if (*c.record) {
            EXPECT_TRUE(log.contains(c.record, "DiffieHellman", "debug")) << log.all();
        }
    }
}

}  // namespace
