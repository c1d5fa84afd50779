#pragma once
// Case-insensitive wildcard matching of the older agent library: "*" any run, "?" one character, whole text.
// Pattern lists are joined by a separator; a list that begins with "^" answers the other way round.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace older {

bool wildmatchi(std::string_view pattern, const std::string& text);
bool wwildmatchi(std::u16string_view pattern, const std::u16string& text);
bool multiwildmatchi(const std::string& list, const std::string& text, char separator);
bool multiwwildmatchi(const std::u16string& list, const std::u16string& text, char16_t separator);
// True when a comma-separated pattern matches, the set holds the text (case ignored), or both are empty.
bool multiwildmatchiList(const std::string& list, const std::string& text,
                         const std::map<std::u16string, std::int32_t>& set);

}  // namespace older
