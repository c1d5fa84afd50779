/*
 * Combines validators held by value in a tuple. The outer template gives every member the same
 * text through setValue. validate then runs the members in declaration order and passes if any one
 * of them passes; otherwise it raises a ValidationException.
 */
#pragma once
// Passes when any member validator passes; otherwise fails with the first member's message.

#include "common/Validatable.h"

#include <exception>
#include <optional>
#include <string>
#include <tuple>

namespace Vexil {

namespace detail {

template <typename Unused, typename... Members>
class DisjunctionValidator : public Validatable {
public:
    using Validatable::setValue;
    void validate() override
    {
        bool passed = false;
        std::optional<std::string> firstMessage;
        // The fold calls check for every member and does not stop once one has passed.
        std::apply([&](auto&... member) { (check(member, passed, firstMessage), ...); }, members_);
        // An empty member pack never sets passed, so it always throws, and with an empty message.
        if (!passed) throw ValidationException(firstMessage.value_or(""));
    }

protected:
    std::tuple<Members...> members_;

private:
    template <typename Member>
    static void check(Member& member, bool& passed, std::optional<std::string>& firstMessage)
    {
        try {
            member.validate();
            passed = true;
        } catch (const std::exception& e) {
            // Only the first failure's text is kept; later members' messages are dropped.
            if (!firstMessage) firstMessage = e.what();
        }
    }
};

}  // namespace detail

template <typename... Members>
class DisjunctionValidator : public detail::DisjunctionValidator<void, Members...> {
public:
    using detail::DisjunctionValidator<void, Members...>::setValue;
    void setValue(const std::string& value) override
    {
        std::apply([&value](auto&... member) { (member.setValue(value), ...); }, this->members_);
    }
};

}  // namespace Vexil
