#include "events/EventText.h"

namespace Vexil {

const char* monthAbbreviation(int month)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 0 && month < 12 ? months[month] : "";
}

std::time_t toTimeT(EventTime time)
{
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
}

std::string escapeCef(const std::string& text, bool header)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '|': out += header ? "\\|" : "|"; break;
        case '=': out += header ? "=" : "\\="; break;
        case '\r':
        case '\n': out += ' '; break;
        default: out += c;
        }
    }
    return out;
}

std::string leefValue(const std::string& value)
{
    std::string out = value;
    for (char& c : out) {
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

std::string leefAttribute(const std::string& key, const std::string& value)
{
    return key + "=" + leefValue(value) + "\t";
}

void appendFlattened(std::string& out, const std::string& text)
{
    const std::size_t start = out.size();
    out += text;
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
}

void writeFlattened(std::ostream& stream, const std::string& text)
{
    std::string flattened;
    appendFlattened(flattened, text);
    stream << flattened;
}

std::string syslogAppName(const std::string& text)
{
    if (text.empty()) return "-";
    std::string out = text;
    for (char& c : out) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126) c = '_';
    }
    return out;
}

}  // namespace Vexil
