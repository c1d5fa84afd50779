#include "common/UnicodeText.h"

#include <boost/locale/encoding_utf.hpp>

#include <stdexcept>

namespace Vexil {

namespace {

const std::ctype<wchar_t>& characters() { return std::use_facet<std::ctype<wchar_t>>(unicodeLocale()); }

// wchar_t holds one code point here.
template <typename Char>
std::basic_string<Char> folded(const std::basic_string<Char>& text)
{
    std::wstring points = boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
    characters().tolower(points.data(), points.data() + points.size());
    return boost::locale::conv::utf_to_utf<Char>(points, boost::locale::conv::skip);
}

}  // namespace

const std::locale& unicodeLocale()
{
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

bool isUnicodeLetter(char32_t c) { return characters().is(std::ctype_base::alpha, static_cast<wchar_t>(c)); }

}  // namespace Vexil
