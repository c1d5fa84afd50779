#pragma once
// Decryption of values that older versions and installers stored: Base64 of a Triple-DES encryption under a key
// derived, as the Windows crypto API derives it, from the MD5 hash of the key material (CBC, all-zero IV, PKCS#5
// padding). The agent only reads this format; it writes none.

#include <cstddef>
#include <string>
#include <vector>

namespace Vexil {

// Windows' code for data that does not decrypt (bad length, bad padding); the failure record reports it.
inline constexpr unsigned long NTE_BAD_DATA = 0x80090005UL;

// The 24-byte Triple-DES key of the key material: MD5 of it, expanded with the 0x36/0x5C buffers as CryptDeriveKey
// does for a key longer than the hash. Empty when the digest cannot be computed.
std::vector<unsigned char> deriveLegacyKey(const unsigned char* keyMaterial, std::size_t keyLength);

// Decrypts the Base64 text into the start of out, whose size is the bound: a value that would not fit is refused.
// Writes no terminator and leaves the rest of out as it was; the caller reads the text up to its first zero byte.
// Never throws; every failure is logged and answered by false.
bool legacyDecrypt(const unsigned char* keyMaterial, std::size_t keyLength, const std::string& base64Text,
                   std::vector<unsigned char>& out);

}  // namespace Vexil
