/*
 * Accepts the value when an RsaPublicKey can be built from it, turning a std::runtime_error from
 * that into a ValidationException with the same text.
 */
#include "settings/PublicKeyValidator.h"

#include "common/RsaPublicKey.h"

#include <stdexcept>

namespace Vexil {

void PublicKeyValidator::validate()
{
    try {
        RsaPublicKey key(value_);
    } catch (const std::runtime_error& e) {
        throw ValidationException(std::string("PublicKeyValidator::validate: ") + e.what());
    }
}

}  // namespace Vexil
