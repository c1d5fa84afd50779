#pragma once
// A destination's authentication key: the rule applies to its clear text, which may be stored encrypted under the
// settings' working key or under the transport key. Messages never carry the key.

#include "common/Validatable.h"

#include <cstddef>
#include <string>

namespace Vexil {

class AuthKeyValidator : public Validatable {
public:
    // transportIv empty: the default IV of the encrypted value format.
    AuthKeyValidator(const std::string& workingKey, const std::string& transportKey, const std::string& transportIv);
    using Validatable::setValue;
    void validate() override;

private:
    std::string clearText() const;

    std::string workingKey_;
    std::string transportKey_;
    std::string transportIv_;
    std::size_t minimumLength_ = 8;
    std::size_t maximumLength_ = 4096;
};

}  // namespace Vexil
