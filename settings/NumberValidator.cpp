/*
 * Parses the text of a numeric setting as an unsigned 32-bit decimal. checkNumber turns parse
 * failures and range failures into ValidationException.
 */
#include "settings/NumberValidator.h"

namespace Vexil {

std::optional<std::uint32_t> parseUnsigned32(const std::string& text)
{
    std::size_t i = 0;
    bool negative = false;
    // At most one leading sign. Negation wraps, so "-1" yields 4294967295, which bounds such as
    // 0..100 then reject.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Empty text and a lone sign are not numbers.
    if (i == text.size()) return std::nullopt;
    std::uint64_t number = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Checked after each digit, so the 64-bit accumulator never overflows: "4294967296" is
        // rejected.
        if (number > 0xFFFFFFFFull) return std::nullopt;
    }
    auto result = static_cast<std::uint32_t>(number);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

std::uint32_t checkNumber(const std::string& text, bool checkBounds, std::uint32_t minimum, std::uint32_t maximum)
{
    const auto number = parseUnsigned32(text);
    if (!number) throw ValidationException("Value is not a number");
    if (checkBounds && (*number < minimum || *number > maximum)) {
        throw ValidationException("Number not in bounds. The valid range is:" + std::to_string(minimum) + " <= " +
                                  " x " + " <= " + std::to_string(maximum));
    }
    return *number;
}

}  // namespace Vexil
