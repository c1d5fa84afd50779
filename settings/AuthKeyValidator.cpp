/*
 * Checks an authentication key's clear text against an inclusive length range and a
 * forbidden-character pattern, and throws ValidationException on the first rule it breaks.
 * clearText recovers the clear text first, and validate then measures and searches it. Every
 * message built here shows the key only through maskedSecret.
 */
#include "settings/AuthKeyValidator.h"

#include "common/AES256CipherAuth.h"
#include "common/Encryption.h"
#include "common/Logging.h"
#include "settings/CharacterRule.h"

#include <boost/regex/pattern_except.hpp>

VEXIL_FILE_LOGGER()

namespace Vexil {

AuthKeyValidator::AuthKeyValidator(const std::string& workingKey, const std::string& transportKey,
                                   const std::string& transportIv)
    : workingKey_(workingKey), transportKey_(transportKey), transportIv_(transportIv)
{
}

std::string AuthKeyValidator::clearText() const
{
    // The encrypted value format under the working key is tried first. A value it does not accept
    // falls through to the transport key and IV, and a value neither key decrypts is taken as
    // already clear.
    const AES256CipherAuth stored(value_, workingKey_, true);
    if (stored.isValid()) return stored.getValue();
    if (aes256CanDecrypt(value_, transportKey_, transportIv_)) return AES256DecryptCipher(value_, transportKey_, transportIv_);
    return value_;
}

void AuthKeyValidator::validate()
{
    const std::string clear = clearText();
    // Both bounds are inclusive. With the members' 8 and 4096, a clear text of 7 characters is
    // refused and one of 8 passes. The length is taken after decryption, not on the stored form.
    if (clear.size() < minimumLength_ || clear.size() > maximumLength_) {
        const std::string message = "AuthKeyValidator: Invalid key : Authkey must be 8-4096 characters long";
        VLOG(Severity::error, "---") << message;
        throw ValidationException(message);
    }

    const std::string shown = maskedSecret(value_);
    const std::string characterMessage =
        "AuthKeyValidator: Invalid authkey : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : " + shown;
    CharacterSearch result = CharacterSearch::clean;
    // The search raises engine errors, and each becomes a ValidationException that carries the
    // masked key and the engine's own message.
    try {
        result = searchCharacters(authKeyForbiddenPattern, clear);
    } catch (const boost::regex_error& e) {
        const std::string message = "AuthKeyValidator: Invalid authkey : threw regex_error : " + shown + " : " + e.what();
        VLOG(Severity::error, "---") << message;
        throw ValidationException(message);
    } catch (const std::runtime_error& e) {
        const std::string message = "AuthKeyValidator: Invalid authkey : threw runtime_error : " + shown + " : " + e.what();
        VLOG(Severity::error, "---") << message;
        throw ValidationException(message);
    }
    // A pattern that does not compile logs the pattern itself and refuses the key with the same
    // character message as a real match.
    if (result == CharacterSearch::badPattern) {
        VLOG(Severity::error, "---") << "AuthKeyValidator: Invalid Authkey regex: " << authKeyForbiddenPattern;
        throw ValidationException(characterMessage);
    }
    if (result == CharacterSearch::found) throw ValidationException(characterMessage);
}

}  // namespace Vexil
