#pragma once
// The agent manager's API key as stored: 8 to 4096 permitted characters. Messages never carry the key itself.

#include "common/Validatable.h"

namespace Vexil {

class QOMAuthKeyValidator : public Validatable {
public:
    using Validatable::Validatable;
    using Validatable::setValue;
    void validate() override;
};

}  // namespace Vexil
