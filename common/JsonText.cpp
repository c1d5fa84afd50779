/*
 * Reads and writes JSON through Boost's property tree. Every readJson overload ends in the string
 * one, and a stream is first copied whole into memory. checkNesting then rejects deep bracket
 * nesting with a plain scan before the text is parsed through StoppableText. That stream buffer
 * hands the parser 64 KiB pieces of the string and asks stopped before each piece.
 */
#include "common/JsonText.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <sstream>
#include <streambuf>
#include <string>

namespace Vexil {

void writeJson(std::ostream& out, const boost::property_tree::ptree& tree, bool pretty)
{
    boost::property_tree::write_json(out, tree, pretty);
}

namespace {

// The reader descends once per nesting level: a text from outside with thousands of "[" would end the stack.
constexpr int maxNesting = 64;

void checkNesting(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    // Brackets inside strings are not counted, and a backslash skips the next character so an
    // escaped quote does not end the string. For example, sixty-five '[' in a row throw before any
    // parsing.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxNesting)
                throw boost::property_tree::json_parser_error("nesting too deep", "", 0);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// Serves a text to the reader in pieces, asking before each whether the reading is to stop.
class StoppableText : public std::streambuf {
public:
    StoppableText(const std::string& text, const std::function<bool()>& stopped) : text_(text), stopped_(stopped) {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (at_ >= text_.size()) return traits_type::eof();
        // This runs only when a piece is used up, so stopped is asked once per piece: a 150 KiB
        // text is asked three times and a short one once.
        if (stopped_ && stopped_()) throw boost::property_tree::json_parser_error("reading stopped", "", 0);
        // The get area points into the string itself, so nothing is copied and the buffer only
        // reads through it.
        char* begin = const_cast<char*>(text_.data()) + at_;
        const std::size_t length = std::min(pieceSize, text_.size() - at_);
        setg(begin, begin, begin + length);
        at_ += length;
        return traits_type::to_int_type(*gptr());
    }

private:
    static constexpr std::size_t pieceSize = 64 * 1024;
    // These are references, so the text and the function must outlive the buffer, as readJson's
    // locals do.
    const std::string& text_;
    const std::function<bool()>& stopped_;
    std::size_t at_ = 0;
};

}  // namespace

// An empty function means the reading is never stopped.
void readJson(std::istream& in, boost::property_tree::ptree& tree) { readJson(in, tree, {}); }

void readJson(std::istream& in, boost::property_tree::ptree& tree, const std::function<bool()>& stopped)
{
    std::ostringstream whole;
    whole << in.rdbuf();
    readJson(std::move(whole).str(), tree, stopped);
}

void readJson(const std::string& text, boost::property_tree::ptree& tree, const std::function<bool()>& stopped)
{
    checkNesting(text);
    StoppableText pieces(text, stopped);
    std::istream reader(&pieces);
    boost::property_tree::read_json(reader, tree);
}

}  // namespace Vexil
