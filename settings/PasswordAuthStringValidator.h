#pragma once
// A stored console password hash: it must read back as a hash of the default algorithm. Messages never carry it.

#include "common/Validatable.h"

namespace Vexil {

class PasswordAuthStringValidator : public Validatable {
public:
    PasswordAuthStringValidator() = default;
    using Validatable::setValue;
    void validate() override;

private:
    int expectedAlgorithm_ = 0;
};

}  // namespace Vexil
