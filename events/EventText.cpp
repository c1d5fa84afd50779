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

std::string escapeCef(std::string_view text, bool header)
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

std::string leefValue(std::string_view value)
{
    std::string out(value);
    for (char& c : out) {
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

std::string leefAttribute(std::string_view key, std::string_view value)
{
    std::string out(key);
    out += '=';
    out += leefValue(value);
    out += '\t';
    return out;
}

// A JSON string, quotes included, exactly as the property tree's JSON writer makes
// it: every byte outside ASCII kept as it is, the usual escapes, other control bytes as \u00XX.
void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    static const char hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0x20 || byte == 0x21 || (byte >= 0x23 && byte <= 0x2E) || (byte >= 0x30 && byte <= 0x5B) ||
            byte >= 0x5D) {
            out += c;
            continue;
        }
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '/': out += "\\/"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    out += '"';
}

void appendFlattened(std::string& out, std::string_view text)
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

std::string syslogAppName(std::string_view text)
{
    if (text.empty()) return "-";
    std::string out(text);
    for (char& c : out) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126) c = '_';
    }
    return out;
}

}  // namespace Vexil
