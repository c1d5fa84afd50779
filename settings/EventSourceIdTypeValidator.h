#pragma once
// Event source identifier type: 0 none, 1 free text, 2 registry path.

#include "common/Validatable.h"

namespace Vexil {

class EventSourceIdTypeValidator : public Validatable {
public:
    using Validatable::Validatable;
    using Validatable::setValue;
    void validate() override;
};

}  // namespace Vexil
