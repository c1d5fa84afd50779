/*
 * Turns secret texts into hex-encoded AES-256-GCM values and back. The text functions check the
 * hex lengths of key and IV and decode them, with an empty IV text selecting aesDefaultIvHex. They
 * then hand raw buffers to aesGcmEncrypt or aesGcmDecrypt, each of which drives one OpenSSL EVP
 * context. Encryption zero-pads the plaintext to a multiple of 32 bytes and appends the 16-byte
 * tag after the cipher bytes, and decryption splits the last 32 hex digits off as the tag.
 * AES256DecryptCipher and aes256CanDecrypt both go through aes256Decrypt, while deriveHexKey
 * stands apart from the cipher.
 */
#include "common/Encryption.h"
#include "common/CommonFunctions.h"
#include "common/Logging.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// sizeof counts the string's terminating zero, so one is taken off and only the visible characters
// are authenticated.
constexpr int aadLength = sizeof aesAdditionalData - 1;
// Plaintexts are zero-padded up to a multiple of this many bytes, and the INT_MAX guard in
// aes256Encrypt leaves exactly this much room for that rounding.
constexpr std::size_t padBlock = 32;

// OpenSSL takes the AAD as unsigned bytes; this only reinterprets the char array in place.
const unsigned char* additionalData() { return reinterpret_cast<const unsigned char*>(aesAdditionalData); }

// Returning 0 lets a caller write return fail(...) both in the int-returning GCM functions, where
// 0 is the failure count, and in bool functions, where 0 converts to false.
int fail(const char* message)
{
    VLOG(Severity::debug, "---") << message;
    return 0;
}

// The decoder's own wording; the offending text is never logged since it may be a key.
bool decodeHex(const std::string& hex, std::vector<unsigned char>& out)
{
    if (hexToBytes(hex, out)) return true;
    VLOG(Severity::debug, "---") << "Error decoding hex: " << "Non-hexadecimal input or odd length";
    return false;
}

// Key and IV from their texts, after the length checks of the caller. An empty IV text means the default IV.
bool decodeKeyAndIv(const std::string& keyHex, const std::string& ivHex, std::vector<unsigned char>& key,
                    std::vector<unsigned char>& iv)
{
    // The && short-circuits, so a key text that is not hex stops before the IV is decoded.
    return decodeHex(keyHex, key) && decodeHex(ivHex.empty() ? std::string(aesDefaultIvHex) : ivHex, iv);
}

}  // namespace

int aesGcmEncrypt(const unsigned char* plaintext, int plaintextLength, const unsigned char* aad, int aadLen,
                  const unsigned char* key, const unsigned char* iv, unsigned char* cipher, unsigned char* tag)
{
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return fail("Error, failed to create EVP cipher contect.");
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        return fail("Error, failed to initialize encryption operation.");
    // The IV length is set after the cipher is chosen but before key and IV are given, since the
    // second init call reads the IV at this length (16 bytes, not GCM's default 12).
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(aesIvBytes), nullptr) != 1)
        return fail("Error, failed to set IV length.");
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return fail("Error, failed to initialize key and IV.");
    int length = 0;
    // A null output buffer makes this update feed the AAD only; length is then overwritten by the
    // next call.
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad, aadLen) != 1) return fail("Error, failed to provide AAD data.");
    if (EVP_EncryptUpdate(ctx.get(), cipher, &length, plaintext, plaintextLength) != 1)
        return fail("Error, failed to obtain encrypted output.");
    int finalLength = 0;
    // GCM adds no padding, so finalLength comes out 0 and the cipher buffer needs only
    // plaintextLength bytes.
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + length, &finalLength) != 1) return fail("Error, failed to finalize encryption.");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aesTagBytes), tag) != 1)
        return fail("Error, failed to get tag.");
    // Cipher bytes written: 64 bytes in gives 64 out.
    return length + finalLength;
}

int aesGcmDecrypt(const unsigned char* cipher, int cipherLength, const unsigned char* aad, int aadLen,
                  const unsigned char* tag, const unsigned char* key, const unsigned char* iv, unsigned char* plaintext)
{
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return fail("Error, failed to create EVP cipher contect.");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        return fail("Error, failed to initialize decryption operation.");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(aesIvBytes), nullptr) != 1)
        return fail("Error, failed to set IV length.");
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return fail("Error, failed to initialize key and IV.");
    int length = 0;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad, aadLen) != 1) return fail("Error, failed to provide AAD data.");
    if (EVP_DecryptUpdate(ctx.get(), plaintext, &length, cipher, cipherLength) != 1)
        return fail("Error, failed to obtain plaintext output.");
    // The control call takes a non-const buffer but only reads the tag.
    unsigned char expected[aesTagBytes];
    std::memcpy(expected, tag, aesTagBytes);
    // The expected tag must be set before the final call, which is where GCM compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(aesTagBytes), expected) != 1)
        return fail("Error, failed to set tag.");
    int finalLength = 0;
    // This exit is not logged; by then the update step may have written unverified bytes into
    // plaintext, which aes256Decrypt wipes on this result.
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext + length, &finalLength) != 1) return 0;  // tag did not verify
    return length + finalLength;
}

std::string aes256Encrypt(const std::string& plaintext, const std::string& keyHex, const std::string& ivHex)
{
    if (plaintext.empty()) {
        fail("Empty plaintext is given.");
        return std::string();
    }
    // The key text must be exactly 64 hex digits, two per byte; the IV text is either empty or
    // exactly 32.
    if (keyHex.size() != 2 * aesKeyBytes) {
        VLOG(Severity::debug, "---") << "Key length is different from " << 2 * aesKeyBytes << " bytes.";
        return std::string();
    }
    if (!ivHex.empty() && ivHex.size() != 2 * aesIvBytes) {
        VLOG(Severity::debug, "---") << "IV length is different from " << 2 * aesIvBytes << " bytes.";
        return std::string();
    }
    // Rounding up to padBlock adds at most 31 bytes, so this bound keeps the padded size within
    // int for the OpenSSL calls.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - padBlock) {
        fail("AES256 encryption operation failed.");
        return std::string();
    }
    std::vector<unsigned char> key, iv;
    if (!decodeKeyAndIv(keyHex, ivHex, key, iv)) return std::string();

    // Rounds up to whole 32-byte blocks: 5 bytes gives (5+31)/32*32 = 32, 32 gives 32, and 33
    // gives 64.
    std::size_t padded = (plaintext.size() + padBlock - 1) / padBlock * padBlock;
    std::vector<unsigned char> clear(padded, 0);
    std::memcpy(clear.data(), plaintext.data(), plaintext.size());
    std::vector<unsigned char> cipher(padded);
    unsigned char tag[aesTagBytes];
    int written = aesGcmEncrypt(clear.data(), static_cast<int>(padded), additionalData(), aadLength, key.data(),
                                iv.data(), cipher.data(), tag);
    // The padded copy of the secret is wiped before the result is checked, whether or not
    // encryption worked.
    OPENSSL_cleanse(clear.data(), clear.size());
    // Anything short of the full padded length, including the 0 of a failed call, is refused.
    if (written != static_cast<int>(padded)) {
        fail("AES256 encryption operation failed.");
        return std::string();
    }
    // Cipher hex comes first and tag hex last, so a 5-byte plaintext gives 64 + 32 = 96 hex
    // digits.
    return bytesToUpperHex(cipher.data(), cipher.size()) + bytesToUpperHex(tag, aesTagBytes);
}

bool aes256Decrypt(const std::string& cipherHex, const std::string& keyHex, const std::string& ivHex,
                   std::vector<unsigned char>& out)
{
    if (cipherHex.empty()) return fail("Empty ciphertext length.");
    // Every text aes256Encrypt writes is 64 hex digits per block plus 32 for the tag, hence a
    // multiple of 32. This check alone also admits 32 or 64 digits, which reach the decrypt with
    // an empty or a 16-byte cipher.
    if (cipherHex.size() % 32 != 0) return fail("Invalid ciphertext length.");
    if (keyHex.size() != 2 * aesKeyBytes) {
        VLOG(Severity::debug, "---") << "Key length is different from " << 2 * aesKeyBytes << " bytes.";
        return false;
    }
    if (!ivHex.empty() && ivHex.size() != 2 * aesIvBytes) {
        VLOG(Severity::debug, "---") << "iv is different from " << 2 * aesIvBytes << " bytes.";
        return false;
    }
    // Half the hex length is the byte count that is later cast to int for OpenSSL.
    if (cipherHex.size() / 2 > static_cast<std::size_t>(INT_MAX)) return fail("Invalid ciphertext length.");
    std::vector<unsigned char> key, iv;
    if (!decodeKeyAndIv(keyHex, ivHex, key, iv)) return false;

    // The tag is the last 32 hex digits: for a 96-digit text, the cipher is digits 0 to 63 and the
    // tag is digits 64 to 95.
    std::size_t tagStart = cipherHex.size() - 2 * aesTagBytes;
    std::vector<unsigned char> cipher, tag;
    if (!decodeHex(cipherHex.substr(0, tagStart), cipher) || !decodeHex(cipherHex.substr(tagStart), tag)) return false;

    // One spare byte so that an empty cipher still has a valid output buffer.
    std::vector<unsigned char> plain(cipher.size() + 1);
    int written = aesGcmDecrypt(cipher.data(), static_cast<int>(cipher.size()), additionalData(), aadLength,
                                tag.data(), key.data(), iv.data(), plain.data());
    // A result below 1 counts as failure, so a bad tag, any OpenSSL error and an empty cipher all
    // end here, and whatever the update step wrote into plain is wiped.
    if (written < 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("AES256 decryption operation failed. ");
    }
    // The plaintext keeps its zero padding, and out is replaced only here, after success.
    plain.resize(static_cast<std::size_t>(written));
    out = std::move(plain);
    return true;
}

std::string AES256DecryptCipher(const std::string& cipherHex, const std::string& keyHex, const std::string& ivHex)
{
    std::vector<unsigned char> plain;
    if (!aes256Decrypt(cipherHex, keyHex, ivHex, plain)) {
        fail("AES256DecryptCipher: Cannot decrypt the cipher");
        return std::string();
    }
    // The padding zeros end the text: "hello" decrypts to 32 bytes and comes back as 5 characters,
    // and a plaintext holding a zero byte is cut there too.
    std::string text(plain.begin(), plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());
    text.resize(std::strlen(text.c_str()));  // up to the first zero byte
    return text;
}

bool aes256CanDecrypt(const std::string& cipherHex, const std::string& keyHex, const std::string& ivHex)
{
    std::vector<unsigned char> plain;
    bool ok = aes256Decrypt(cipherHex, keyHex, ivHex, plain);
    // The decrypted bytes are only needed for the verdict, so they are wiped; on failure plain is
    // untouched and empty.
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

std::string deriveHexKey(const std::string& secret, std::size_t n, const std::string& hex)
{
    // Checked before decoding: n must be 1 to 32 and hex must hold at least 2n digits, and any
    // digits past 2n are ignored.
    if (secret.empty() || n < 1 || n > aesKeyBytes || hex.size() < 2 * n) return std::string();
    std::vector<unsigned char> material;
    if (!decodeHex(hex.substr(0, 2 * n), material)) return std::string();
    std::vector<unsigned char> key(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Byte-wise sum with wraparound, where secret bytes past n are unused and missing ones
        // count as 0. For example, secret "A" (0x41), n = 2 and hex "FF01" give 0x41+0xFF = 0x140,
        // kept as 0x40, then 0+0x01, so the result is "4001".
        unsigned char s = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        key[i] = static_cast<unsigned char>(s + material[i]);
    }
    std::string result = bytesToUpperHex(key.data(), key.size());
    OPENSSL_cleanse(key.data(), key.size());
    return result;
}

}  // namespace Vexil
