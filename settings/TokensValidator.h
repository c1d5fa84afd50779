#pragma once
// Accepts exactly one of a fixed list of texts (case-sensitive).

#include "common/Validatable.h"

#include <string>
#include <vector>

namespace Vexil {

class TokensValidator : public Validatable {
public:
    explicit TokensValidator(const std::vector<std::string>& tokens) : tokens_(tokens) {}
    using Validatable::setValue;
    void validate() override;

private:
    std::vector<std::string> tokens_;
};

}  // namespace Vexil
