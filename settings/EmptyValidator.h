/*
 * Accepts only the empty value; any text at all, even one space, fails.
 */
#pragma once

#include "common/Validatable.h"

namespace Vexil {

class EmptyValidator : public Validatable {
public:
    using Validatable::Validatable;
    using Validatable::setValue;
    void validate() override
    {
        if (!value_.empty()) throw ValidationException("Must Be Empty.");
    }
};

}  // namespace Vexil
