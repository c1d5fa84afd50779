/*
 * Holds a secret as AES-256 ciphertext plus a hex IV. It is built either from plaintext, which is
 * encrypted under a fresh random IV, or from a serialised hex string of IV followed by cipher,
 * which is decrypted. Failures found after encryption or decryption is attempted call clear(),
 * which empties every field, including the key, and leaves valid false.
 */
#include "common/AES256CipherAuth.h"
#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "common/Logging.h"

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

constexpr std::size_t ivDigits = 2 * aesIvBytes;
// A serialised string must hold the hex IV plus at least 96 further digits.
constexpr std::size_t shortestSerialised = ivDigits + 96;

// A refused text may be a secret stored in the clear by mistake: only its length goes to the log.
std::string describe(const std::string& text) { return "(" + std::to_string(text.size()) + " characters)"; }

}  // namespace

AES256CipherAuth::AES256CipherAuth(const std::string& text, const std::string& key_, bool serialised) : key(key_)
{
    if (!serialised) {
        value = text;
        iv = genRandHexString(aesIvBytes);
        // Without a fresh IV the value would silently fall back to the fixed default IV: refuse instead.
        if (iv.size() != ivDigits) {
            clear();
            VLOG(Severity::debug, "---") << "AES256CipherAuth: Couldn't encrypt - no random IV";
            return;
        }
        cipher = aes256Encrypt(value, key, iv);
        if (cipher.empty()) {
            clear();
            VLOG(Severity::debug, "---") << "AES256CipherAuth: Couldn't encrypt - invalid encryption key";
            return;
        }
        valid = true;
        return;
    }

    if (!isValidSerializedString(text)) {
        VLOG(Severity::debug, "---") << "AES256CipherAuth: Invalid serialized string: " << describe(text);
        return;
    }
    // The first ivDigits characters are the IV and the remainder is the cipher, matching the
    // validity check above.
    iv = text.substr(0, ivDigits);
    cipher = text.substr(ivDigits);
    value = AES256DecryptCipher(cipher, key, iv);
    // An empty decryption result is the only failure signal used here.
    if (value.empty()) {
        clear();
        VLOG(Severity::debug, "---") << "AES256CipherAuth: Couldn't decrypt - Invalid encryption key.";
        return;
    }
    valid = true;
}

bool AES256CipherAuth::isValidSerializedString(const std::string& text)
{
    // Both letter cases count as hex, so "AbC1…" passes as long as it is long enough.
    if (text.size() >= shortestSerialised && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        return true;
    }
    VLOG(Severity::debug, "---") << "AES256CipherAuth::isValidSerializedString: Invalid IV or Cipher: " << describe(text);
    return false;
}

void AES256CipherAuth::clear()
{
    iv.clear();
    value.clear();
    cipher.clear();
    key.clear();
    valid = false;
}

}  // namespace Vexil
