/*
 * Parses the value as a password hash string and rejects it unless it yields a set hash of
 * expectedAlgorithm_, showing the value only through maskedSecret.
 */
#include "settings/PasswordAuthStringValidator.h"

#include "settings/CharacterRule.h"
#include "common/PasswordAuth.h"

namespace Vexil {

void PasswordAuthStringValidator::validate()
{
    PasswordAuth password;
    // An empty value is never parsed, so its outcome rests on what a default PasswordAuth reports.
    if (!value_.empty()) password.SetFromString(value_);
    if (!password.isSet() || password.getAlgorithm() != expectedAlgorithm_)
        throw ValidationException("PasswordAuthStringValidator::validate: Invalid password auth string: " +
                                  maskedSecret(value_));
}

}  // namespace Vexil
