/*
 * Throws ValidationException unless the value equals one of the tokens exactly and
 * case-sensitively, so an empty token list rejects every value.
 */
#include "settings/TokensValidator.h"

#include <algorithm>

namespace Vexil {

void TokensValidator::validate()
{
    if (std::find(tokens_.begin(), tokens_.end(), value_) == tokens_.end())
        throw ValidationException("Invalid token:'" + value_ + "' ");
}

}  // namespace Vexil
