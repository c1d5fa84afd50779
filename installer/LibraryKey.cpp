#include "installer/LibraryKey.h"

#include "installer/LibraryState.h"

#include "common/AES256CipherAuth.h"
#include "common/Encryption.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

namespace {

constexpr std::size_t maxInstallationKey = 255;

// The text of a decrypted secret up to its first zero byte; the buffer is wiped. False (nothing kept) when it is
// longer than maxLength: a secret cut short is another secret.
bool secretText(std::vector<unsigned char>& plain, std::size_t maxLength, std::string& text)
{
    const auto end = std::find(plain.begin(), plain.end(), 0);
    const bool fits = static_cast<std::size_t>(end - plain.begin()) <= maxLength;
    if (fits) text.assign(plain.begin(), end);
    OPENSSL_cleanse(plain.data(), plain.size());
    return fits;
}

}  // namespace

Vexil::ObjectiveKey libraryKeyParts() { return Vexil::ObjectiveKey::configured(); }

std::string libraryKeyHex() { return libraryKeyParts().hexKey(); }

std::string protectSecret(const std::string& clear)
{
    const Vexil::AES256CipherAuth record(clear, libraryKeyHex(), false);
    return record.isValid() ? record.serialize() : std::string();
}

bool sessionInstallationKey(std::string& key)
{
    std::vector<unsigned char> plain;
    if (!Vexil::aes256Decrypt(libraryState().sessionSecret, libraryKeyHex(), "", plain)) return false;
    return secretText(plain, maxInstallationKey, key);
}

bool decryptUnderInstallationKey(const std::string& installationKey, const std::string& cipher, std::string& plain,
                                 std::size_t maxLength)
{
    // Only the first 32 characters of the key enter the password key (zeros past a shorter one).
    std::string passwordKey = Vexil::deriveHexKey(installationKey.substr(0, 32), 32, libraryKeyParts().text);
    std::vector<unsigned char> bytes;
    const bool decrypted = !passwordKey.empty() && Vexil::aes256Decrypt(cipher, passwordKey, "", bytes);
    wipe(passwordKey);
    return decrypted && secretText(bytes, maxLength, plain);
}
