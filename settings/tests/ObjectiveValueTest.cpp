/*
 * Tests the objective-value helpers: the form checks that tell plain, encrypted and encoded values
 * apart, AES-GCM encryption with a fixed IV or a random one, and decoding of the older triple-DES
 * encoded form. Each cryptographic test builds its expected result independently with a Python
 * script run through runPython, so the C++ and Python outputs must match byte for byte. The key
 * pieces go to the scripts as hex. Tests that use keys keep a SystemRoot alive for their whole
 * body, because ObjectiveKey::configured reads registry values under it. One test writes product
 * registry values to show which configured pieces replace the built-in ones and which are refused.
 */
#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "common/platform/WinRegistry.h"
#include "settings/ObjectiveValue.h"
#include "settings/SettingsVocabulary.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Vexil;
using Vexil::test::runPython;
using Vexil::test::SystemRoot;

namespace {

// Builds a string of 'a's with tabs at the odd positions 1, 3, 5 and so on, so length must be at
// least 2 * tabs or the writes index past the end. With tabs = 6 the last tab is at index 11.
std::string objectiveOfLength(std::size_t length, int tabs)
{
    std::string text(length, 'a');
    for (int i = 0; i < tabs; ++i) text[1 + i * 2] = '\t';
    return text;
}

// Gives the hex of the string's raw bytes, which is the form the Python scripts read with
// bytes.fromhex.
std::string hexOf(const std::string& bytes) { return bytesToHex(std::vector<unsigned char>(bytes.begin(), bytes.end())); }

// A sample objective: comma-separated numbers, then tab-separated fields with more than six tabs,
// well under the legacy length.
const std::string objective = "3,5,5,5,8,8,0,0,0,0\tTRUE\tLogins\tsa\t*\t*\t*\t*\t*\t*\t*\t*\t*\t*\t*";

}  // namespace

TEST(ObjectiveValue, Forms)
{
    // At 1056 characters, six tabs pass and five fail, while 1057 characters fail only the legacy
    // check.
    EXPECT_TRUE(isPlainObjective(objectiveOfLength(1056, 6)));
    // A long objective is plain too (and so encrypted); only older versions' layers keep their length limit.
    EXPECT_TRUE(isPlainObjective(objectiveOfLength(40000, 6)));
    EXPECT_TRUE(isLegacyPlainObjective(objectiveOfLength(1056, 6)));
    EXPECT_FALSE(isLegacyPlainObjective(objectiveOfLength(1057, 6)));
    EXPECT_FALSE(isPlainObjective(objectiveOfLength(1056, 5)));
    EXPECT_TRUE(isPlainObjective(objective));
    // A value with no tabs is not plain, whatever its prefix.
    EXPECT_FALSE(isPlainObjective("ENCRYPTED0123"));

    // isEncodedValue needs the exact upper-case prefix followed by at least one more character.
    // The bare prefix, a shorter one and lower case all fail.
    EXPECT_FALSE(isEncodedValue("ENCODED"));
    EXPECT_TRUE(isEncodedValue("ENCODEDx"));
    EXPECT_FALSE(isEncodedValue("encodedxx"));
    EXPECT_FALSE(isEncodedValue("ENCODE"));
}

TEST(ObjectiveValue, EncryptionIsFixedAndAgreesWithPython)
{
    SystemRoot root;
    // With nothing written under the product key, configured() yields the built-in pieces, as a
    // later test checks.
    const ObjectiveKey key = ObjectiveKey::configured();
    std::string first, second;
    ASSERT_TRUE(encryptObjectiveValue(objective, first, key));
    ASSERT_TRUE(encryptObjectiveValue(objective, second, key));
    // Equal outputs from two calls show that this form uses a fixed IV, so the same objective
    // always encrypts to the same text.
    EXPECT_EQ(first, second);
    // rfind from position 0 only tests for a prefix at the start.
    ASSERT_EQ(first.rfind("ENCRYPTED", 0), 0u);

    // Independently: working key byte i = block byte i + text byte i, AES-256-GCM with the default IV and the fixed
    // additional data over the zero-padded objective.
    auto py = runPython(R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
block, text, iv, aad, plain = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3], sys.argv[4], bytes.fromhex(sys.argv[5])
key = bytes((a + b) % 256 for a, b in zip(block, text))
plain += b'\0' * (-len(plain) % 32)
print('ENCRYPTED' + AESGCM(key).encrypt(bytes.fromhex(iv), plain, aad.encode()).hex().upper())
)",
                        {hexOf(key.block), key.text, aesDefaultIvHex, aesAdditionalData, hexOf(objective)});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    // print in the script adds a newline, hence the one appended here.
    EXPECT_EQ(first + "\n", py.out);

    std::string plain = "untouched";
    ASSERT_TRUE(decryptObjectiveValue(first, plain, key));
    EXPECT_EQ(plain, objective);
    // Overwriting the first nine characters still decrypts, because decryption only reads the text
    // after them.
    ASSERT_TRUE(decryptObjectiveValue("XXXXXXXXX" + first.substr(9), plain, key)) << "the prefix is not compared";
    EXPECT_EQ(plain, objective);

    // The inputs are empty input, a cut-off prefix, the prefix with no payload, and a value whose
    // last byte is set to 00. Each must fail and leave plain as it was, so decryption writes its
    // output only on success.
    for (const std::string& bad : {std::string(), std::string("ENCRYPTE"), std::string("ENCRYPTED"),
                                  first.substr(0, first.size() - 2) + "00"}) {
        plain = "untouched";
        EXPECT_FALSE(decryptObjectiveValue(bad, plain, key)) << bad;
        EXPECT_EQ(plain, "untouched");
    }

    std::string out = "stale";
    // An empty objective fails to encrypt but still clears the output, unlike a failed decryption.
    EXPECT_FALSE(encryptObjectiveValue("", out, key));
    EXPECT_EQ(out, "");
}

TEST(ObjectiveValue, RandomIvFormIsReadBesideTheFixedOne)
{
    SystemRoot root;
    const ObjectiveKey key = ObjectiveKey::configured();
    std::string first, second;
    ASSERT_TRUE(encryptObjectiveValueWithRandomIv(objective, first, key));
    ASSERT_TRUE(encryptObjectiveValueWithRandomIv(objective, second, key));
    // Two results that differ show that a fresh IV is drawn on each call.
    EXPECT_NE(first, second);
    ASSERT_EQ(first.rfind("ENCRYPTED", 0), 0u);

    // Independently: the IV is the first 32 hex digits, the rest the encrypted value text under it.
    auto py = runPython(R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
block, text, value, aad = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3][9:], sys.argv[4]
key = bytes((a + b) % 256 for a, b in zip(block, text))
plain = AESGCM(key).decrypt(bytes.fromhex(value[:32]), bytes.fromhex(value[32:]), aad.encode())
print(plain.rstrip(b'\0').hex())
)",
                        {hexOf(key.block), key.text, first, aesAdditionalData});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    // The script strips the zero padding before printing, so its hex matches the unpadded
    // objective.
    EXPECT_EQ(py.out, hexOf(objective) + "\n");

    std::string plain;
    // The same decryptObjectiveValue call reads the random-IV form, with no argument telling it
    // which form it has.
    ASSERT_TRUE(decryptObjectiveValue(first, plain, key));
    EXPECT_EQ(plain, objective);
    // The last hex digit changed (set to "00", a byte that was 00 already stayed the same, once in 256 runs).
    std::string tampered = first;
    // Switching the last digit between '0' and '1' always changes it, so the authentication check
    // must reject the value and plain must stay unchanged.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    plain = "untouched";
    EXPECT_FALSE(decryptObjectiveValue(tampered, plain, key));
    EXPECT_EQ(plain, "untouched");
}

TEST(ObjectiveValue, KeyPiecesComeFromTheProductKey)
{
    SystemRoot root;
    const ObjectiveKey builtIn = ObjectiveKey::builtIn();
    // text is 64 characters because the scripts hex-decode it into 32 bytes, which they add to the
    // 32 block bytes pairwise, mod 256.
    EXPECT_EQ(builtIn.block.size(), 32u);
    EXPECT_EQ(builtIn.text.size(), 64u);
    EXPECT_EQ(ObjectiveKey::configured().hexKey(), builtIn.hexKey());
    std::string encrypted;
    ASSERT_TRUE(encryptObjectiveValue(objective, encrypted, builtIn));

    WinRegistry product(HKEY_LOCAL_MACHINE, Cfg::RegistryKey::ProductRoot);
    RegistryKey key = product.openKey(true);
    ASSERT_TRUE(key);
    // 64 'A' digits decode to 32 bytes of 0xAA and replace the block. "not hex" cannot be decoded,
    // so text keeps its built-in value.
    ASSERT_TRUE(WinRegistry::writeString(key, "ObjectiveKeyMaterial", std::string(64, 'A')));
    ASSERT_TRUE(WinRegistry::writeString(key, "ObjectiveKeyText", "not hex"));
    const ObjectiveKey configured = ObjectiveKey::configured();
    EXPECT_EQ(configured.block, std::string(32, '\xAA'));
    EXPECT_EQ(configured.text, builtIn.text) << "an unusable value keeps the default";
    std::string plain;
    // Once the block differs from the built-in one, a value encrypted under the built-in key no
    // longer decrypts.
    EXPECT_FALSE(decryptObjectiveValue(encrypted, plain, configured));
}

TEST(ObjectiveValue, DecodesWhatOlderInstallersWrote)
{
    SystemRoot root;
    const ObjectiveKey key = ObjectiveKey::configured();
    // The script derives a 24-byte triple-DES key from an MD5 of the block. It encrypts the
    // objective plus a trailing NUL in CBC mode with a zero IV and PKCS7 padding, then prints the
    // prefix followed by base64.
    auto py = runPython(R"(
import sys, hashlib, base64
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding
h = hashlib.md5(bytes.fromhex(sys.argv[1])).digest()
key = (hashlib.md5(bytes(b ^ 0x36 for b in h) + b'\x36' * 48).digest() + hashlib.md5(bytes(b ^ 0x5c for b in h) + b'\x5c' * 48).digest())[:24]
p = padding.PKCS7(64).padder()
data = p.update(bytes.fromhex(sys.argv[2]) + b'\0') + p.finalize()
e = Cipher(algorithms.TripleDES(key), modes.CBC(b'\0' * 8)).encryptor()
print('ENCODED' + base64.b64encode(e.update(data) + e.finalize()).decode())
)",
                        {hexOf(key.block), hexOf(objective)});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    // Drops the newline that print adds.
    const std::string encoded = py.out.substr(0, py.out.size() - 1);
    ASSERT_TRUE(isEncodedValue(encoded));

    std::string plain;
    ASSERT_TRUE(decodeEncodedValue(encoded, plain, key));
    EXPECT_EQ(plain, objective);

    test::LogCapture log;
    // A too-short prefix and a short payload both fail, and afterwards plain is empty rather than
    // still holding the objective.
    EXPECT_FALSE(decodeEncodedValue("ENCODE", plain, key));
    EXPECT_FALSE(decodeEncodedValue("ENCODEDQUJD", plain, key));
    EXPECT_EQ(plain, "");
    // Returns false even when given a plain objective.
    EXPECT_FALSE(unprotectLegacyValue(objective, plain)) << "no data protection here";
}
