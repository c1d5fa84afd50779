#pragma once
// Lists of SQL Server ports: decimal numbers 1 to 65535 separated by ",". Nothing is trimmed before a number, and
// an empty piece is a piece. The stored form that a layer check writes back joins the numbers with ", ".

#include "common/Validatable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Vexil {

class LoadedLayer;

inline constexpr char defaultPortList[] = "1433";

// The ports of a list without repeats, in the order of their first appearance; bad pieces are logged and skipped.
// Never fails; a list without a good piece gives [1433].
std::vector<std::uint16_t> parsePortList(const std::string& text);

// The console form's check: raises ValidationException "Invalid port: empty", "Invalid port: " and the piece that
// is no number, or the number validator's bounds message. Repeats are accepted.
void validatePortList(const std::string& text);

// The stored list's check: every piece a port, else ValidationException "Invalid port: " and the piece.
class PortListValidator : public Validatable {
public:
    void validate() override;
    // The ports of the last list that passed, in order, repeats kept.
    const std::vector<std::uint16_t>& ports() const { return ports_; }

private:
    std::vector<std::uint16_t> ports_;
};

// Checks "Config"/key of a layer. Absent or empty: "1433", not supplied by the layer. A good list is supplied and
// written back in the stored form. A bad list falls back to "1433" with a setting error, as every bad value of a
// layer does, so that a load never fails on it.
void validatePortListKey(LoadedLayer& layer, const std::string& key);

}  // namespace Vexil
