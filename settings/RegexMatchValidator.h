#pragma once
// The whole value must match a regular expression (Perl syntax).

#include "common/Validatable.h"

#include <boost/regex.hpp>

#include <string>

namespace Vexil {

class RegexMatchValidator : public Validatable {
public:
    explicit RegexMatchValidator(const std::string& pattern);
    using Validatable::setValue;
    void validate() override;
    // The same check; fills the caller's results with the sub-matches.
    virtual void validate(boost::smatch& results);

private:
    boost::regex regex_;
};

}  // namespace Vexil
