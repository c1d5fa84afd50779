#include "common/WildcardPattern.h"

#include "common/UnicodeText.h"
#include "common/platform/WideText.h"

namespace Vexil {

namespace {

// "?" among the folded literals; no code point nor stand-in for an invalid byte has this value.
constexpr char32_t anyOne = 0xFFFFFFFF;
// A byte that starts no valid UTF-8 sequence stands for itself as one character, never equal to a code point:
// skipping it would let "a" match "a" followed by a stray byte.
constexpr char32_t strayByte = 0x110000;

char32_t asciiLower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// One code point from UTF-8 at text[i], advancing i; a byte that starts no valid sequence is one stray byte.
char32_t nextCodePoint(std::string_view text, std::size_t& i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, least = 0x10000;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
        valid = (byte(i + k) & 0xC0) == 0x80;
        c = c << 6 | (byte(i + k) & 0x3F);
    }
    if (!valid || c < least || c > 0x10FFFF || isSurrogate(c)) {
        ++i;
        return strayByte + lead;
    }
    i += length;
    return c;
}

// One code point from UTF-16 at text[i], advancing i; a lone surrogate stands for itself.
char32_t nextCodePoint(std::u16string_view text, std::size_t& i)
{
    const char32_t unit = text[i++];
    if (unit >= 0xD800 && unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
        return 0x10000 + ((unit - 0xD800) << 10) + (text[i++] - 0xDC00);
    return unit;
}

template <typename Unit>
bool allAscii(const Unit* text, std::size_t size)
{
    Unit any = 0;
    for (std::size_t i = 0; i < size; ++i) any |= text[i];
    return any < 0x80;
}

// Texts that are not ASCII are read into code points once per match; the buffer stays with the thread.
std::u32string& codePointBuffer()
{
    thread_local std::u32string buffer;
    buffer.clear();
    return buffer;
}

template <typename Text>
const std::u32string& toCodePoints(Text text, bool ignoreCase)
{
    std::u32string& out = codePointBuffer();
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = nextCodePoint(text, i);
        out += ignoreCase ? foldCodePoint(c) : c;
    }
    return out;
}

}  // namespace

// Collects the literals and stars of one pattern into runs.
class WildcardPattern::Builder {
public:
    Builder(Units units, bool ignoreCase)
    {
        pattern_.units_ = units;
        pattern_.ignoreCase_ = ignoreCase;
        pattern_.runs_.clear();
    }
    void literal(char32_t c)
    {
        if (pattern_.ignoreCase_)
            c = pattern_.units_ == Units::bytes ? asciiLower(c) : foldCodePoint(c);
        pattern_.chars_ += c;
    }
    void one() { pattern_.chars_ += anyOne; }
    void star()
    {
        close();
        pattern_.hasStar_ = true;
    }
    WildcardPattern finish()
    {
        // The last run, or the only one: it stays even when empty.
        const std::size_t end = pattern_.chars_.size();
        pattern_.runs_.push_back({start_, end - start_});
        return std::move(pattern_);
    }

    // The characters of a pattern as its units count them.
    template <typename Each>
    void forEachCharacter(std::string_view text, Each each)
    {
        if (pattern_.units_ == Units::utf16Units) return forEachCharacter(std::u16string_view(toWide(text)), each);
        for (std::size_t i = 0; i < text.size();)
            each(pattern_.units_ == Units::bytes ? static_cast<unsigned char>(text[i++]) : nextCodePoint(text, i));
    }
    template <typename Each>
    void forEachCharacter(std::u16string_view text, Each each)
    {
        if (pattern_.units_ == Units::bytes) return forEachCharacter(std::string_view(toNarrow(text)), each);
        for (std::size_t i = 0; i < text.size();)
            each(pattern_.units_ == Units::utf16Units ? static_cast<char32_t>(text[i++]) : nextCodePoint(text, i));
    }

private:
    // Ends the run begun at the last star (or at the start). Runs between two stars that hold nothing change
    // nothing and are left out; the first and the last run stay, empty or not.
    void close()
    {
        const std::size_t end = pattern_.chars_.size();
        if (pattern_.runs_.empty() || end > start_) pattern_.runs_.push_back({start_, end - start_});
        start_ = end;
    }

    WildcardPattern pattern_;
    std::size_t start_ = 0;
};

namespace {

template <typename Text, typename Builder>
WildcardPattern parseWildcards(Text pattern, Builder& builder)
{
    builder.forEachCharacter(pattern, [&](char32_t c) {
        if (c == U'*') builder.star();
        else if (c == U'?') builder.one();
        else builder.literal(c);
    });
    return builder.finish();
}

}  // namespace

WildcardPattern WildcardPattern::fromWildcards(std::string_view pattern, bool ignoreCase, Units units)
{
    Builder builder(units, ignoreCase);
    return parseWildcards(pattern, builder);
}

WildcardPattern WildcardPattern::fromWildcards(std::u16string_view pattern, bool ignoreCase, Units units)
{
    Builder builder(units, ignoreCase);
    return parseWildcards(pattern, builder);
}

namespace {

template <typename Text, typename Builder>
WildcardPattern parseExpression(Text expression, Builder& builder)
{
    std::size_t i = 0;
    if (!expression.empty() && expression[0] == '^') ++i;
    while (i < expression.size()) {
        const char32_t c = nextCodePoint(expression, i);
        if (c == U'.') {
            if (i < expression.size() && expression[i] == '*') {
                ++i;
                builder.star();
            } else {
                builder.one();
            }
        } else if (c == U'\\') {
            // A backslash cut from its character at the end of a cut expression is dropped with it.
            if (i < expression.size()) builder.literal(nextCodePoint(expression, i));
        } else if (c == U'$' && i == expression.size()) {
            // The closing anchor: a pattern covers the whole text anyway.
        } else {
            builder.literal(c);
        }
    }
    return builder.finish();
}

}  // namespace

WildcardPattern WildcardPattern::fromExpression(std::string_view expression, bool ignoreCase)
{
    Builder builder(Units::codePoints, ignoreCase);
    return parseExpression(expression, builder);
}

WildcardPattern WildcardPattern::fromExpression(std::u16string_view expression, bool ignoreCase)
{
    Builder builder(Units::codePoints, ignoreCase);
    return parseExpression(expression, builder);
}

// The runs are fixed-length (a "?" is one character), so taking each middle run at its leftmost place after the
// run before it never loses a match: any later place leaves less text for the runs after it. Each run is tried at
// most once per text position, hence pattern length times text length at worst.
template <typename Unit, typename Fold>
bool WildcardPattern::matchUnits(const Unit* text, std::size_t size, Fold fold) const
{
    const char32_t* chars = chars_.data();
    const auto matchAt = [&](const Run& run, std::size_t at) {
        for (std::size_t j = 0; j < run.length; ++j) {
            const char32_t c = chars[run.offset + j];
            if (c != anyOne && fold(text[at + j]) != c) return false;
        }
        return true;
    };
    if (!hasStar_) return size == runs_.front().length && matchAt(runs_.front(), 0);
    const Run& first = runs_.front();
    const Run& last = runs_.back();
    if (size < first.length + last.length) return false;
    if (!matchAt(first, 0) || !matchAt(last, size - last.length)) return false;
    std::size_t position = first.length;
    const std::size_t end = size - last.length;
    for (std::size_t r = 1; r + 1 < runs_.size(); ++r) {
        const Run& run = runs_[r];
        if (end - position < run.length) return false;
        const std::size_t lastStart = end - run.length;
        const char32_t head = chars[run.offset];
        std::size_t at = position;
        while (true) {
            if (at > lastStart) return false;
            if ((head == anyOne || fold(text[at]) == head) && matchAt(run, at)) break;
            ++at;
        }
        position = at + run.length;
    }
    return true;
}

bool WildcardPattern::matchCodePoints(const std::u32string& folded) const
{
    return matchUnits(folded.data(), folded.size(), [](char32_t c) { return c; });
}

bool WildcardPattern::matches(std::string_view text) const
{
    if (matchesEverything()) return true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    switch (units_) {
    case Units::bytes:
        if (ignoreCase_) return matchUnits(bytes, text.size(), [](unsigned char b) { return asciiLower(b); });
        return matchUnits(bytes, text.size(), [](unsigned char b) { return char32_t(b); });
    case Units::utf16Units:
        return matches(std::u16string_view(toWide(text)));
    case Units::codePoints:
        break;
    }
    if (!allAscii(bytes, text.size())) return matchCodePoints(toCodePoints(text, ignoreCase_));
    if (ignoreCase_) return matchUnits(bytes, text.size(), [](unsigned char b) { return asciiLower(b); });
    return matchUnits(bytes, text.size(), [](unsigned char b) { return char32_t(b); });
}

bool WildcardPattern::matches(std::u16string_view text) const
{
    if (matchesEverything()) return true;
    switch (units_) {
    case Units::bytes:
        return matches(std::string_view(toNarrow(text)));
    case Units::utf16Units:
        if (ignoreCase_)
            return matchUnits(text.data(), text.size(),
                              [](char16_t u) { return isSurrogate(u) ? char32_t(u) : foldCodePoint(u); });
        return matchUnits(text.data(), text.size(), [](char16_t u) { return char32_t(u); });
    case Units::codePoints:
        break;
    }
    if (!allAscii(text.data(), text.size())) return matchCodePoints(toCodePoints(text, ignoreCase_));
    if (ignoreCase_) return matchUnits(text.data(), text.size(), [](char16_t u) { return asciiLower(u); });
    return matchUnits(text.data(), text.size(), [](char16_t u) { return char32_t(u); });
}

}  // namespace Vexil
