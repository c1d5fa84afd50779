#include "installer/LibraryKey.h"

#include "installer/LibraryState.h"

#include "common/AES256CipherAuth.h"
#include "common/Encryption.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

namespace {

constexpr std::size_t maxInstallationKey = 255;

// The text of a decrypted secret up to its first zero byte, cut to maxLength; the buffer is wiped.
std::string secretText(std::vector<unsigned char>& plain, std::size_t maxLength)
{
    const auto end = std::find(plain.begin(), plain.end(), 0);
    std::string text(plain.begin(), end);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (text.size() > maxLength) {
        OPENSSL_cleanse(text.data() + maxLength, text.size() - maxLength);
        text.resize(maxLength);
    }
    return text;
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
    key = secretText(plain, maxInstallationKey);
    return true;
}

bool decryptUnderInstallationKey(const std::string& installationKey, const std::string& cipher, std::string& plain,
                                 std::size_t maxLength)
{
    // Only the first 32 characters of the key enter the password key (zeros past a shorter one).
    std::string passwordKey = Vexil::deriveHexKey(installationKey.substr(0, 32), 32, libraryKeyParts().text);
    std::vector<unsigned char> bytes;
    const bool decrypted = !passwordKey.empty() && Vexil::aes256Decrypt(cipher, passwordKey, "", bytes);
    wipe(passwordKey);
    if (decrypted) plain = secretText(bytes, maxLength);
    return decrypted;
}
