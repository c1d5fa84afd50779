#pragma once
// Unsigned 32-bit decimal numbers, optionally within inclusive bounds. The template arguments are the initial
// minimum, maximum and bounds flag; NumberValidator<0,1,1> is the validator of every on/off flag.

#include "common/Validatable.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Vexil {

// An optional sign and decimal digits, nothing else; "-" negates modulo 2^32. Empty when the text is no number.
std::optional<std::uint32_t> parseUnsigned32(const std::string& text);

// Parses and bounds-checks; raises ValidationException.
std::uint32_t checkNumber(const std::string& text, bool checkBounds, std::uint32_t minimum, std::uint32_t maximum);

template <std::uint32_t InitialMinimum, std::uint32_t InitialMaximum, bool InitialBounds>
class NumberValidator : public Validatable {
public:
    NumberValidator() = default;
    NumberValidator(std::uint32_t minimum, std::uint32_t maximum) : checkBounds_(true), minimum_(minimum), maximum_(maximum)
    {
    }
    using Validatable::setValue;
    void validate() override { validateNumber(); }
    // The same check, giving the number to a caller that wants it.
    std::uint32_t validateNumber() const { return checkNumber(value_, checkBounds_, minimum_, maximum_); }

protected:
    bool checkBounds_ = InitialBounds;
    std::uint32_t minimum_ = InitialMinimum;
    std::uint32_t maximum_ = InitialMaximum;
};

using FlagValidator = NumberValidator<0, 1, 1>;

}  // namespace Vexil
