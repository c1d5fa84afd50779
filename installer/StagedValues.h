#pragma once
// What the installer stages before FinishInstall: the session secret, registry values and objectives, kept in the
// order received (LibraryState). Objectives arrive plain, as "ENCRYPTED" values under the library key, or in the
// older installers' Triple-DES form (V4, or V5 when it decrypts to "ENCODED" and a second layer).

#include <cstddef>
#include <cstdint>
#include <string>

// 0 when the whole text was kept, 80 when it was cut to 511 characters, 87 for no text.
std::uint32_t SessionPassword(const char* secret);
// 1 staged, 0 refused.
int AddValue(const char* subkey, std::int32_t type, const char* name, const char* text);
int AddObjective(const char* objective, std::uint32_t plainTextFlag);

// Decrypts the Base64 text of the older installers' form with the password as key material into out (at most
// outSize bytes, text up to its first zero byte). False on any failure.
namespace VexilSupport {
bool MyEncryptText(const unsigned char* password, std::size_t length, const std::string& base64, std::string& out,
                   std::size_t outSize);
}
