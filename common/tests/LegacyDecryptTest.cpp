/*
 * Checks legacyDecrypt against values encrypted by an independent Python script that follows the
 * older installer's scheme, and checks that deriveLegacyKey gives the same key. A failure must
 * return false and log its records. A success must write only the blocks it uses into the caller's
 * buffer. pythonEncode passes the key material as hex in the script's first argument and the
 * plaintexts as hex lines on stdin.
 */
#include "common/CommonFunctions.h"
#include "common/LegacyDecrypt.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Vexil;
using Vexil::test::LogCapture;
using Vexil::test::runPython;

namespace {

const std::vector<unsigned char> material = {0x51, 0x9A, 0x03, 0xE7, 0x2C, 0x44, 0xB8, 0x10, 0x6F, 0xD2, 0x95,
                                             0x7B, 0x01, 0xC3, 0x88, 0x5E, 0x3A, 0xF0, 0x26, 0x9D, 0x47, 0x12,
                                             0xAB, 0x6C, 0xE4, 0x0D, 0x73, 0xB5, 0x99, 0x2F, 0x58, 0xC1};

// What an older installer wrote, made independently: MD5 of the key material, the 0x36/0x5C expansion to 24 bytes,
// Triple-DES CBC with a zero IV and PKCS#5 padding, Base64. First line the derived key in hex, then one value per
// input line (plaintext in hex).
std::vector<std::string> pythonEncode(const std::vector<unsigned char>& keyMaterial, const std::vector<std::string>& plains)
{
    std::string input;
    // Hex lines keep the tabs and NUL bytes in the plaintexts from breaking the one-value-per-line
    // input.
    for (const auto& p : plains) input += bytesToHex(std::vector<unsigned char>(p.begin(), p.end())) + "\n";
    auto py = runPython(R"(
import sys, hashlib, base64
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding
h = hashlib.md5(bytes.fromhex(sys.argv[1])).digest()
inner = bytes(b ^ 0x36 for b in h) + b'\x36' * 48
outer = bytes(b ^ 0x5c for b in h) + b'\x5c' * 48
key = (hashlib.md5(inner).digest() + hashlib.md5(outer).digest())[:24]
print(key.hex())
for line in sys.stdin.read().split('\n')[:-1]:
    p = padding.PKCS7(64).padder()
    data = p.update(bytes.fromhex(line)) + p.finalize()
    e = Cipher(algorithms.TripleDES(key), modes.CBC(b'\0' * 8)).encryptor()
    print(base64.b64encode(e.update(data) + e.finalize()).decode())
)",
                        {bytesToHex(keyMaterial)}, input);
    // This is an EXPECT, not an ASSERT, because the function returns a value. The callers' size
    // checks then stop the test when the output falls short.
    EXPECT_EQ(py.exitCode, 0) << py.err;
    std::vector<std::string> out;
    std::istringstream in(py.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Reads the buffer as a C string: everything up to the first NUL, or the whole buffer when there
// is none.
std::string textOf(const std::vector<unsigned char>& buffer)
{
    std::string text(buffer.begin(), buffer.end());
    return text.substr(0, text.find('\0'));
}

}  // namespace

TEST(LegacyDecrypt, ReadsWhatTheWindowsDerivationWrote)
{
    const std::vector<std::string> plains = {
        "1\tTRUE\tLogin\tsa\t*\t*\t*\t*",
        std::string("written with its terminator", 28),
        "eight ch",  // a whole block: one block of padding follows
        std::string(5000, 'x'),
        "Gr\xC3\xBC\xC3\x9F" "e",
    };
    auto encoded = pythonEncode(material, plains);
    ASSERT_EQ(encoded.size(), plains.size() + 1);
    EXPECT_EQ(bytesToHex(deriveLegacyKey(material.data(), material.size())), encoded[0]);

    for (std::size_t i = 0; i < plains.size(); ++i) {
        std::vector<unsigned char> buffer(40762, 0);
        ASSERT_TRUE(legacyDecrypt(material.data(), material.size(), encoded[i + 1], buffer)) << i;
        // Both sides stop at the first NUL, so the value written with its terminator compares
        // equal to its 27 visible characters.
        EXPECT_EQ(textOf(buffer), std::string(plains[i].c_str())) << i;
    }
}

TEST(LegacyDecrypt, FailuresAreFalseWithTheirRecords)
{
    auto encoded = pythonEncode(material, {"a value of some length"});
    ASSERT_EQ(encoded.size(), 2u);
    std::vector<unsigned char> wrongMaterial = material;
    // One flipped bit changes the MD5 of the material, and with it the whole derived key.
    wrongMaterial[0] ^= 1;
    std::string damaged = encoded[1];
    // Changing the third character from the end alters bytes of the last cipher block, where the
    // padding lies.
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        const std::vector<unsigned char>& keyMaterial;
        std::string text;
        std::size_t bufferSize;
        bool decodeFails;
    };
    // Every case must log the same debug record, and only the two texts that are not valid Base64
    // also log Decode fail. The empty text and the four-character text decode, but the four
    // characters give three bytes, which is less than one 8-byte block.
    const Case cases[] = {
        {"empty text", material, "", 40762, false},
        {"length not a multiple of four", material, "QUJD=", 40762, true},
        {"not base64", material, "QU*D", 40762, true},
        {"wrong key material", wrongMaterial, encoded[1], 40762, false},
        {"damaged last block", material, damaged, 40762, false},
        {"no whole block", material, "QUJD", 40762, false},
        {"larger than the buffer", material, encoded[1], 8, false},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps one case's records from counting for the next.
        LogCapture log;
        // Filling with 0x7E makes any write into the buffer visible.
        std::vector<unsigned char> buffer(c.bufferSize, 0x7E);
        EXPECT_FALSE(legacyDecrypt(c.keyMaterial.data(), c.keyMaterial.size(), c.text, buffer)) << c.name;
        EXPECT_TRUE(log.contains("Error during CryptDecrypt! 0x80090005", "---", "debug")) << c.name << log.all();
        EXPECT_EQ(log.contains("Decode fail: ", "---", "error"), c.decodeFails) << c.name << log.all();
        if (std::string(c.name) == "larger than the buffer") {
            EXPECT_EQ(buffer, std::vector<unsigned char>(c.bufferSize, 0x7E)) << "nothing written past a refusal";
        }
    }
}

TEST(LegacyDecrypt, LeavesTheBufferBeyondTheValueAlone)
{
    auto encoded = pythonEncode(material, {"abc"});
    ASSERT_EQ(encoded.size(), 2u);
    // The 0x7E fill shows which bytes the decrypt writes.
    std::vector<unsigned char> buffer(16, 0x7E);
    ASSERT_TRUE(legacyDecrypt(material.data(), material.size(), encoded[1], buffer));
    // One 8-byte block was used: the text, its padding cleared, then the caller's bytes untouched.
    std::vector<unsigned char> expected = {'a', 'b', 'c', 0, 0, 0, 0, 0, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E};
    EXPECT_EQ(buffer, expected);
}
