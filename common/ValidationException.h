#pragma once
// The one failure of every validator. Deliberately not a runtime_error: handlers for runtime errors must not
// swallow a rejected value.

#include <exception>
#include <stdexcept>
#include <string>

namespace Vexil {

class ValidationException : public std::exception {
public:
    explicit ValidationException(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;
};

}  // namespace Vexil
