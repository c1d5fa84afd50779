/*
 * Parses and prints versions of the form major.minor[.patch][-suffix], keeping whether a patch
 * number was written so that toString gives back the same form.
 */
#include "common/Version.h"

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>
#include <stdexcept>

namespace Vexil {

// hasPatch_ is set here, so a version built from numbers always prints its patch, "5.8.0" even
// when the patch is 0.
Version::Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string suffix)
    : hasPatch_(true), major_(major), minor_(minor), patch_(patch), suffix_(std::move(suffix))
{
}

Version::Version(const std::string& text)
{
    static const boost::regex pattern(R"(^(\d+)\.(\d+)(?:\.(\d+)){0,1}(-[-_A-Za-z0-9]+){0,1}$)");
    boost::smatch match;
    // The whole text must match: ^ and $ alone would also accept a version on one line of several.
    if (!boost::regex_match(text, match, pattern)) throw std::runtime_error("Invalid Version:" + text);
    major_ = boost::lexical_cast<std::uint64_t>(match.str(1));
    minor_ = boost::lexical_cast<std::uint64_t>(match.str(2));
    if (match[3].matched) {
        patch_ = boost::lexical_cast<std::uint64_t>(match.str(3));
        hasPatch_ = true;
    }
    // The suffix keeps its leading hyphen, which toString appends as it is: "5.8-rc1" gives major
    // 5, minor 8, no patch and suffix "-rc1", and prints "5.8-rc1".
    if (match[4].matched) suffix_ = match.str(4);
}

std::string Version::toString() const
{
    std::string out = std::to_string(major_) + "." + std::to_string(minor_);
    if (hasPatch_) out += "." + std::to_string(patch_);
    return out + suffix_;
}

bool Version::operator==(const Version& other) const
{
    return major_ == other.major_ && minor_ == other.minor_ && patch_ == other.patch_ && suffix_ == other.suffix_;
}

}  // namespace Vexil
