/*
 * Accepts exactly 64 hexadecimal digits in either case, twice the 32-byte length; a wrong length
 * is reported before any bad character.
 */
#include "settings/HexHashValidator.h"

namespace Vexil {

void HexHashValidator::validate()
{
    if (value_.size() != byteLength_ * 2)
        throw ValidationException("HexHashValidator::validate: Invalid hash length: " + value_);
    if (value_.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw ValidationException("HexHashValidator::validate: non hex characters are not permitted: " + value_);
}

}  // namespace Vexil
