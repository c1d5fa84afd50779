#pragma once
// A text buffer that a formatter turns into a settings tree and back: the JSON export and import.

#include "settings/SettingsSource.h"

#include <sstream>

namespace Vexil {

class Formatter;

class BufferSource : public SettingsSource {
public:
    // The formatter is not owned and must outlive the source.
    explicit BufferSource(Formatter& formatter);

    bool isAvailable() override { return true; }
    // Parses from the buffer's read position; a second read without setText sees an exhausted buffer.
    // Formatter failures propagate as Vexil::FormatterException.
    bool read(boost::property_tree::ptree& tree, int mode) override;
    // Replaces the buffer by the formatted tree and rewinds it; a formatter failure leaves the buffer unchanged.
    bool write(const boost::property_tree::ptree& tree) override;
    std::string describe() const override { return "BufferSource"; }

    std::string str() const { return buffer_.str(); }
    void setText(const std::string& text);

private:
    std::stringstream buffer_;
    Formatter& formatter_;
};

}  // namespace Vexil
