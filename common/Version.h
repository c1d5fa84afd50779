#pragma once
// A version number: major.minor, an optional patch number and an optional suffix ("-rc1").

#include <cstdint>
#include <string>

namespace Vexil {

class Version {
public:
    Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string suffix);
    // Parses "major.minor[.patch][-suffix]". Raises std::runtime_error "Invalid Version:<text>" when the text
    // does not have that form, boost::bad_lexical_cast when a number does not fit 64 bits.
    explicit Version(const std::string& text);

    std::string toString() const;
    std::uint64_t getMajor() const { return major_; }
    std::uint64_t getMinor() const { return minor_; }
    std::uint64_t getPatch() const { return patch_; }
    const std::string& getSuffix() const { return suffix_; }
    bool hasPatch() const { return hasPatch_; }

    // A missing patch number counts as 0, so 5.8 equals 5.8.0; suffixes compare byte for byte.
    bool operator==(const Version& other) const;
    bool operator!=(const Version& other) const { return !(*this == other); }

private:
    bool hasPatch_ = false;
    std::uint64_t major_ = 0;
    std::uint64_t minor_ = 0;
    std::uint64_t patch_ = 0;
    std::string suffix_;
};

}  // namespace Vexil
