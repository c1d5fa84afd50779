#pragma once
// UTF-8 <-> UTF-16 for the Windows-style interfaces. Wide text is std::u16string: wchar_t is 32-bit here and never
// holds registry text.

#include <string>
#include <string_view>

namespace Vexil {

// UTF-8 to UTF-16. Invalid or incomplete sequences become U+FFFD, one per invalid sequence.
std::u16string toWide(std::string_view text);

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
std::string toNarrow(std::u16string_view text);

// UTF-16 units as little-endian bytes (the registry's string layout) and back; an odd last byte is dropped.
std::string toUtf16Bytes(std::u16string_view text);
std::u16string fromUtf16Bytes(std::string_view bytes);

}  // namespace Vexil
