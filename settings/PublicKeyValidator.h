#pragma once
// A PEM RSA public key (SubjectPublicKeyInfo) that the release check can load.

#include "common/Validatable.h"

namespace Vexil {

class PublicKeyValidator : public Validatable {
public:
    PublicKeyValidator() = default;
    using Validatable::setValue;
    void validate() override;
};

}  // namespace Vexil
