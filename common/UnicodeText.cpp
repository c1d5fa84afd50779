/*
 * Case folding and letter tests go through the ctype<wchar_t> facet of one UTF-8 locale, which is
 * found once. Texts are converted to wide code points, folded, and converted back, while texts
 * that are all ASCII are folded directly.
 */
#include "common/UnicodeText.h"

#include <boost/locale/encoding_utf.hpp>

#include <algorithm>
#include <stdexcept>

namespace Vexil {

namespace {

const std::ctype<wchar_t>& characters() { return std::use_facet<std::ctype<wchar_t>>(unicodeLocale()); }

// wchar_t holds one code point here.
template <typename Char>
std::basic_string<Char> folded(const std::basic_string<Char>& text)
{
    // Most names are ASCII: folded in place, without the trip through code points.
    if (std::all_of(text.begin(), text.end(), [](Char c) { return static_cast<char32_t>(c) < 0x80; })) {
        std::basic_string<Char> out = text;
        for (Char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<Char>(c + ('a' - 'A'));
        return out;
    }
    std::wstring points = boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
    characters().tolower(points.data(), points.data() + points.size());
    return boost::locale::conv::utf_to_utf<Char>(points, boost::locale::conv::skip);
}

}  // namespace

const std::locale& unicodeLocale()
{
    // Built once, on the first call: each name is tried in turn, and std::locale throws
    // runtime_error for a name that is not installed. If all of them fail, the exception leaves
    // the initialisation unfinished, so the next call tries again.
    static const std::locale locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            try {
                return std::locale(name);
            } catch (const std::runtime_error&) {
            }
        }
        throw std::runtime_error("No UTF-8 locale is installed (C.UTF-8 expected)");
    }();
    return locale;
}

std::string foldCase(const std::string& utf8) { return folded(utf8); }

std::u16string foldCase(const std::u16string& text) { return folded(text); }

char32_t foldCodePoint(char32_t c)
{
    if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
    return static_cast<char32_t>(characters().tolower(static_cast<wchar_t>(c)));
}

bool isUnicodeLetter(char32_t c) { return characters().is(std::ctype_base::alpha, static_cast<wchar_t>(c)); }

std::string_view utf8Prefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit) return text;
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

}  // namespace Vexil
