#pragma once
// Letters and case over the whole of Unicode. The C locale the agent runs in knows only ASCII letters; names of
// logins, groups and databases are not ASCII everywhere.

#include <cstddef>
#include <locale>
#include <string>
#include <string_view>

namespace Vexil {

// A UTF-8 locale for character classes and case mappings of every script (C.UTF-8, which every Debian system has).
// Throws std::runtime_error when none is installed.
const std::locale& unicodeLocale();

// Lower case by the simple one-to-one mappings of Unicode: "JÉRÔME" and "jérôme" fold to one text. Bytes that are
// not valid UTF-8 (units that are not valid UTF-16) are passed over.
std::string foldCase(const std::string& utf8);
std::u16string foldCase(const std::u16string& text);
// The same mapping for one code point; values that are no code point stay as they are.
char32_t foldCodePoint(char32_t c);

// A letter of any script.
bool isUnicodeLetter(char32_t c);

// The longest start of a UTF-8 text that holds at most limit bytes and ends between two characters: a text cut
// inside a character would end in a byte that no text matches or displays.
std::string_view utf8Prefix(std::string_view text, std::size_t limit);

}  // namespace Vexil
