#pragma once

#include <stdexcept>
#include <string>

namespace Vexil {

// A settings tree that could not be turned into text, or text that could not be read as a tree.
class FormatterException : public std::runtime_error {
public:
    explicit FormatterException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace Vexil
