#pragma once
// Free-text event source identifier: at most 128 characters from a fixed set.

#include "common/Validatable.h"

namespace Vexil {

class EventSourceIdTextValidator : public Validatable {
public:
    using Validatable::Validatable;
    using Validatable::setValue;
    void validate() override;
};

}  // namespace Vexil
