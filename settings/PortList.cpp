/*
 * Parses and checks comma-separated port lists at three levels of strictness. splitPieces cuts the
 * text at every comma, and portOf turns one piece into a port, or into nothing, through textToInt
 * and a 1..65535 NumberValidator. parsePortList forgives bad pieces, while validatePortList and
 * PortListValidator reject them. validatePortListKey runs PortListValidator on a layer's key and
 * rewrites a good list in the stored form.
 */
#include "settings/PortList.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "settings/LoadedLayer.h"
#include "settings/NumberValidator.h"
#include "settings/SettingsVocabulary.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

VEXIL_FILE_LOGGER();

namespace Vexil {

namespace {

// Every comma starts a new piece, so "80,,443" gives "80", "" and "443", and "" gives one empty
// piece.
std::vector<std::string> splitPieces(const std::string& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return pieces;
        start = comma + 1;
    }
}

// The standard conversion; raises std::invalid_argument or std::out_of_range.
int convert(const std::string& piece) { return textToInt(piece); }

// Raises the number validator's ValidationException outside 1..65535.
std::uint16_t checkRange(int number)
{
    NumberValidator<0, 0, 0> validator(1, 65535);
    validator.setValue(std::to_string(number));
    // The number travels as text because the validator checks a value string.
    return static_cast<std::uint16_t>(validator.validateNumber());
}

std::optional<std::uint16_t> portOf(const std::string& piece)
{
    // std::invalid_argument and std::out_of_range both derive from std::logic_error, so one
    // handler covers both conversion failures.
    try {
        return checkRange(convert(piece));
    } catch (const std::logic_error&) {
    } catch (const ValidationException&) {
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::uint16_t> parsePortList(const std::string& text)
{
    std::vector<std::uint16_t> ports;
    if (!text.empty()) {
        for (const std::string& piece : splitPieces(text)) {
            const auto port = portOf(piece);
            if (!port) {
                VLOG(Severity::warning, "---") << "Ignoring port: " << piece;
                continue;
            }
            // A linear search keeps the order of first appearance; "1434,1434,x" gives [1434] and
            // one warning.
            if (std::find(ports.begin(), ports.end(), *port) == ports.end()) ports.push_back(*port);
        }
    }
    // Also reached when every piece was bad.
    if (ports.empty()) ports.push_back(1433);
    return ports;
}

void validatePortList(const std::string& text)
{
    if (text.empty()) throw ValidationException("Invalid port: empty");
    for (const std::string& piece : splitPieces(text)) {
        int number = 0;
        try {
            number = convert(piece);
        } catch (const std::logic_error&) {
            throw ValidationException("Invalid port: " + piece);
        }
        // Range failures are not caught here, so the number validator's own message reaches the
        // caller.
        checkRange(number);
    }
}

void PortListValidator::validate()
{
    std::vector<std::uint16_t> ports;
    for (const std::string& piece : splitPieces(value_)) {
        const auto port = portOf(piece);
        if (!port) throw ValidationException("Invalid port: " + piece);
        ports.push_back(*port);
    }
    // ports_ is assigned only after every piece has passed, so a failing list leaves the ports of
    // the last good one in place.
    ports_ = std::move(ports);
}

void validatePortListKey(LoadedLayer& layer, const std::string& key)
{
    const std::string& section = Cfg::Section::Config;
    const auto value = layer.getOptionalString(section, key);
    if (!value || value->empty()) {
        layer.putString(section, key, defaultPortList);
        return;
    }
    PortListValidator validator;
    layer.validateKey(section, key, validator, defaultPortList);
    // A passing list always holds at least one port, because splitting yields at least one piece;
    // empty ports therefore means no value passed.
    if (validator.ports().empty()) return;  // fell back to the default

    std::string stored;
    // A list of "1433,1434" is written back as "1433, 1434".
    for (std::uint16_t port : validator.ports()) stored += (stored.empty() ? "" : ", ") + std::to_string(port);
    layer.markKey(section, key);
    layer.putString(section, key, stored);
}

}  // namespace Vexil
