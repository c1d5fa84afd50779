#pragma once

#include "common/Validatable.h"

namespace Vexil {

// Accepts every value: keys whose text is free.
class NoValidator : public Validatable {
public:
    using Validatable::Validatable;
    using Validatable::setValue;
    void validate() override {}
};

}  // namespace Vexil
