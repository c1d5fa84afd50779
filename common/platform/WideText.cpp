/*
 * Converts text by hand between UTF-8, UTF-16 code units and little-endian UTF-16 byte strings,
 * decoding each code point and re-encoding it through the two append helpers. Malformed input
 * never throws: each bad sequence or lone surrogate yields U+FFFD, and an odd trailing byte is
 * ignored.
 */
#include "common/platform/WideText.h"

#include <algorithm>

namespace Vexil {

namespace {

constexpr char16_t replacement = 0xFFFD;

void appendCodePoint(std::u16string& out, char32_t cp)
{
    // A code point above the BMP becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
    // gives 0xD83D from the top ten bits and 0xDE00 from the low ten.
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

void appendUtf8(std::string& out, char32_t cp)
{
    // Callers pass only values up to U+10FFFF, so four bytes always suffice.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string toWide(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // The lead byte fixes how many continuation bytes follow. Bytes 0x80 to 0xC1 and 0xF5
        // upward get -1, which fails at once and costs one byte. For "é", C3 A9 gives 3 << 6 |
        // 0x29 = 0xE9.
        int extra = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
        char32_t cp = extra == 3 ? (b & 0x07) : extra == 2 ? (b & 0x0F) : (b & 0x1F);
        size_t j = i + 1;
        bool ok = extra > 0;
        // A break leaves j on the offending byte. So E2 82 41 becomes U+FFFD then "A": the bad
        // byte is decoded afresh rather than swallowed.
        for (int k = 0; ok && k < extra; ++k, ++j) {
            if (j >= text.size()) {
                ok = false;
                break;
            }
            auto c = static_cast<unsigned char>(text[j]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid too.
        if (ok && ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                   (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(replacement);
            // The max guarantees progress when the lead byte itself was rejected and j never
            // moved.
            i = std::max(j, i + 1);
            continue;
        }
        appendCodePoint(out, cp);
        i = j;
    }
    return out;
}

std::string toNarrow(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t u = text[i];
        // Only a high surrogate followed by a low one forms a pair; 0xD83D 0xDE00 turns back into
        // U+1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, replacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::string toUtf16Bytes(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t u : text) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::u16string fromUtf16Bytes(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size() / 2);
    // Reading stops before a lone last byte, so three bytes give one unit.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return out;
}

}  // namespace Vexil
