#pragma once
// A key written as hexadecimal digits: exactly twice its byte length (32 bytes, 64 digits).

#include "common/Validatable.h"

#include <cstdint>

namespace Vexil {

class HexHashValidator : public Validatable {
public:
    HexHashValidator() = default;
    using Validatable::setValue;
    void validate() override;

private:
    std::uint64_t byteLength_ = 32;
};

}  // namespace Vexil
