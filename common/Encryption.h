#pragma once
// AES-256-GCM encryption of stored secrets.
//
// Encrypted value text: upper-case hex of the cipher bytes followed by 32 hex digits of the 16-byte tag. The plaintext
// is zero-padded to a multiple of 32 bytes, the IV is 16 bytes and the additional data is fixed. The installer, the
// settings store and the agent all read and write this format, so none of it may change.
//
// Nothing here throws: failures are logged (never with key or plaintext) and answered by 0, false or an empty text.

#include <cstddef>
#include <string>
#include <vector>

namespace Vexil {

// Additional authenticated data of every encrypted value.
inline constexpr char aesAdditionalData[] = "vexil";
// IV used when a caller passes an empty IV text; values stored without their own IV rely on it.
inline constexpr char aesDefaultIvHex[] = "7d3e90b1c4a85f26e0b9d47a13c6f852";

inline constexpr std::size_t aesKeyBytes = 32;
inline constexpr std::size_t aesIvBytes = 16;
inline constexpr std::size_t aesTagBytes = 16;

// Buffer level: key 32 bytes, IV 16 bytes, tag 16 bytes. Result: bytes written, 0 on any failure (a bad tag included).
int aesGcmEncrypt(const unsigned char* plaintext, int plaintextLength, const unsigned char* aad, int aadLength,
                  const unsigned char* key, const unsigned char* iv, unsigned char* cipher, unsigned char* tag);
int aesGcmDecrypt(const unsigned char* cipher, int cipherLength, const unsigned char* aad, int aadLength,
                  const unsigned char* tag, const unsigned char* key, const unsigned char* iv, unsigned char* plaintext);

// Text level. key: 64 hex digits; iv: 32 hex digits or empty for the default IV; either case.
// Encrypted value text of the plaintext, or an empty text on failure (an empty plaintext included).
std::string aes256Encrypt(const std::string& plaintext, const std::string& keyHex, const std::string& ivHex);
// The whole padded plaintext into out; out is left as it was on failure.
bool aes256Decrypt(const std::string& cipherHex, const std::string& keyHex, const std::string& ivHex,
                   std::vector<unsigned char>& out);
// The plaintext cut at its first zero byte, or an empty text (logged) on failure.
std::string AES256DecryptCipher(const std::string& cipherHex, const std::string& keyHex, const std::string& ivHex);
// Whether the text decrypts under key and IV.
bool aes256CanDecrypt(const std::string& cipherHex, const std::string& keyHex, const std::string& ivHex);

// Working key of 2n upper-case hex digits: byte i = secret[i] (zero past its end) + hex byte i, modulo 256.
// Empty text for an empty secret, n outside 1..32, a hex text shorter than 2n or not hex.
std::string deriveHexKey(const std::string& secret, std::size_t n, const std::string& hex);

}  // namespace Vexil
