#pragma once
// A registry key path that starts with the name of a root key. The key itself is not opened.

#include "common/Validatable.h"

namespace Vexil {

class RegistryPathValidator : public Validatable {
public:
    explicit RegistryPathValidator(const std::string& value = "") : Validatable(value) {}
    using Validatable::setValue;
    void validate() override;
};

}  // namespace Vexil
