#pragma once
// A GUID in the 8-4-4-4-12 form, with or without braces.

#include "common/Validatable.h"

namespace Vexil {

class GUIDValidator : public Validatable {
public:
    using Validatable::Validatable;
    using Validatable::setValue;
    void validate() override;
};

}  // namespace Vexil
