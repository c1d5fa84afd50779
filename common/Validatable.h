#pragma once
// Base of every validator (and of the console's form fields): one value held as text, one check that raises
// ValidationException with a message.

#include "common/ValidationException.h"

#include <cstdint>
#include <string>

namespace Vexil {

class Validatable {
public:
    Validatable() = default;
    explicit Validatable(const std::string& value) : value_(value) {}
    Validatable(const Validatable&) = default;
    Validatable& operator=(const Validatable&) = default;

    virtual void setValue(std::uint32_t value) { setValue(std::to_string(value)); }
    virtual void setValue(const std::string& value)
    {
        if (&value != &value_) value_ = value;
    }
    virtual void validate() = 0;
    virtual ~Validatable() = default;

    const std::string& getValue() const { return value_; }

protected:
    std::string value_;
};

}  // namespace Vexil
