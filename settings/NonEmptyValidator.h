/*
 * Rejects only an empty value; any other text, including spaces alone, passes.
 */
#pragma once

#include "common/Validatable.h"

namespace Vexil {

class NonEmptyValidator : public Validatable {
public:
    using Validatable::Validatable;
    using Validatable::setValue;
    void validate() override
    {
        if (value_.empty()) throw ValidationException("Cannot Be Empty.");
    }
};

}  // namespace Vexil
