/*
 * Reads one XML event that arrives in pieces, using libxml2's SAX push parser, and keeps a bounded
 * copy of the raw text plus a few chosen values. The constructor sets the callbacks and calls
 * reset, which makes a fresh parser whose user data is the shared State. feed hands text to that
 * parser, finish closes it, and the getters read what the callbacks stored. Values are kept only
 * when the root element is named event: its name, package and timestamp attributes, and the first
 * value child of each action or data child. Only the first error is kept, and once there is an
 * error nothing more is parsed.
 */
#include "collector/EventXmlReader.h"

#include "common/UnicodeText.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <map>
#include <mutex>

namespace {

std::string toText(const xmlChar* text) { return text ? reinterpret_cast<const char*>(text) : std::string(); }

// The key of an action or data value: its kind, package and name.
std::string valueKey(const std::string& kind, const std::string& package, const std::string& name)
{
    // Data keys always have an empty package, so action("x", "") builds "action\n\nx" and
    // data("x") builds "data\n\nx", and the two never meet.
    return kind + '\n' + package + '\n' + name;
}

// Cuts a UTF-8 text to at most limit bytes without splitting a character.
void cutText(std::string& text, std::size_t limit)
{
    text.resize(Vexil::utf8Prefix(text, limit).size());
}

}  // namespace

struct EventXmlReader::State {
    std::size_t maxText;
    std::size_t maxValue;
    xmlSAXHandler sax{};
    xmlParserCtxtPtr parser = nullptr;

    std::string text;
    bool textCut = false;
    // Counts every byte given to feed, including bytes past the cut and bytes fed after an error.
    std::uint64_t fed = 0;
    // Holds only the first message, because fail never overwrites it.
    std::string error;

    int depth = 0;
    bool isEvent = false;                       // the root element is an event
    std::map<std::string, std::string> attributes;  // of the event element
    std::map<std::string, std::string> values;      // first value of each action and data element
    std::string currentKey;                     // the action or data element open at depth 2
    bool inValue = false;                       // its <value> element is open
    std::string value;

    void release()
    {
        if (parser) xmlFreeParserCtxt(parser);
        parser = nullptr;
    }
    void fail(const std::string& message)
    {
        if (error.empty()) error = message;
    }
};

namespace {

using State = EventXmlReader::State;

void startElement(void* context, const xmlChar* localName, const xmlChar*, const xmlChar*, int, const xmlChar**,
                  int attributeCount, int, const xmlChar** attributes)
{
    auto& s = *static_cast<State*>(context);
    // Depth rises before the checks below, so the root element is depth 1 and its children are
    // depth 2.
    ++s.depth;
    // Attributes come as five pointers each: local name, prefix, URI, value start, value end.
    auto attribute = [&](const char* wanted) {
        for (int i = 0; i < attributeCount; ++i) {
            const xmlChar** a = attributes + 5 * i;
            if (toText(a[0]) == wanted)
                return std::string(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3]));
        }
        // A missing attribute yields an empty string, and that empty string is what gets stored.
        return std::string();
    };
    const std::string name = toText(localName);
    if (s.depth == 1) {
        s.isEvent = name == "event";
        if (!s.isEvent) return;
        // All three keys are always stored, even when the attribute is absent.
        for (const char* wanted : {"name", "package", "timestamp"}) s.attributes[wanted] = attribute(wanted);
    } else if (s.depth == 2 && s.isEvent && (name == "action" || name == "data")) {
        // The package attribute of a data element is never read, so its key matches what data()
        // looks up.
        s.currentKey = valueKey(name, name == "action" ? attribute("package") : std::string(), attribute("name"));
    } else if (s.depth == 3 && !s.currentKey.empty() && name == "value") {
        s.inValue = true;
        s.value.clear();
    }
}

void endElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto& s = *static_cast<State*>(context);
    // Depth still equals the closing element's level at this point. emplace leaves an existing key
    // alone, so when an action or data element has a second value, the first one is kept.
    if (s.depth == 3 && s.inValue) {
        s.values.emplace(s.currentKey, s.value);
        s.inValue = false;
    } else if (s.depth == 2) {
        s.currentKey.clear();
    }
    --s.depth;
}

void characters(void* context, const xmlChar* text, int length)
{
    auto& s = *static_cast<State*>(context);
    // Text of elements nested inside value, at depth 4, is skipped. For example, with maxValue 10,
    // 8 bytes already kept and 5 more arriving, 2 are appended and later text is dropped.
    if (!s.inValue || s.depth != 3 || length <= 0 || s.value.size() >= s.maxValue) return;
    s.value.append(reinterpret_cast<const char*>(text),
                   std::min(static_cast<std::size_t>(length), s.maxValue - s.value.size()));
}

void refuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto& s = *static_cast<State*>(context);
    s.fail("a document type declaration is refused");
    // Any later failure message leaves this one in place, because fail keeps the first.
    xmlStopParser(s.parser);
}

void structuredError(void* context, xmlErrorPtr error)
{
    auto& s = *static_cast<State*>(context);
    std::string message = error && error->message ? error->message : "unknown error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    s.fail(message);
}

}  // namespace

EventXmlReader::EventXmlReader(std::size_t maxText, std::size_t maxValue) : state_(std::make_unique<State>())
{
    static std::once_flag initialised;
    // xmlInitParser runs once per process, even when several threads construct readers at once.
    std::call_once(initialised, [] { xmlInitParser(); });
    state_->maxText = maxText;
    state_->maxValue = maxValue;
    xmlSAXHandler& sax = state_->sax;
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = startElement;
    sax.endElementNs = endElement;
    sax.characters = characters;
    // CDATA text goes through the same bounded path as ordinary text.
    sax.cdataBlock = characters;
    // Any document type declaration ends the parse with an error.
    sax.internalSubset = refuseDocumentType;
    sax.serror = structuredError;
    reset();
}

EventXmlReader::~EventXmlReader() { state_->release(); }

void EventXmlReader::reset()
{
    State& s = *state_;
    // The previous parser is freed before a new one is made, so one reader can be reused for any
    // number of events.
    s.release();
    s.text.clear();
    s.textCut = false;
    s.fed = 0;
    s.error.clear();
    s.depth = 0;
    s.isEvent = false;
    s.attributes.clear();
    s.values.clear();
    s.currentKey.clear();
    s.inValue = false;
    s.value.clear();
    s.parser = xmlCreatePushParserCtxt(&s.sax, &s, nullptr, 0, nullptr);
    // Without a parser the error stays set, and feed and finish then only record the text and the
    // size.
    if (!s.parser) {
        s.fail("the XML parser could not be created");
        return;
    }
    // No network, no entity expansion, no output of its own; long texts are read, what is kept is bounded here.
    xmlCtxtUseOptions(s.parser, XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

void EventXmlReader::feed(std::string_view utf8)
{
    State& s = *state_;
    s.fed += utf8.size();
    if (!s.textCut) {
        // The copy takes at most maxText + 4 bytes in all, which is enough to tell that the limit
        // was passed. For example, with maxText 100, feeding 250 bytes appends 104. cutText then
        // trims this to at most 100 bytes and marks the text as cut, and nothing more is appended
        // afterwards.
        s.text.append(utf8.substr(0, s.maxText + 4 - std::min(s.text.size(), s.maxText + 4)));
        if (s.text.size() > s.maxText) {
            cutText(s.text, s.maxText);
            s.textCut = true;
        }
    }
    // A parser stopped by an error takes nothing more.
    if (!s.parser || !s.error.empty()) return;
    while (!utf8.empty()) {
        // xmlParseChunk takes an int length, so a large view is fed in 1 MiB pieces; 2.5 MiB takes
        // three calls.
        const std::size_t piece = std::min<std::size_t>(utf8.size(), 1 << 20);
        if (xmlParseChunk(s.parser, utf8.data(), static_cast<int>(piece), 0) != 0) {
            s.fail("the event is not well-formed XML");
            return;
        }
        utf8.remove_prefix(piece);
    }
}

void EventXmlReader::finish()
{
    State& s = *state_;
    // The terminate flag lets the parser report an element that was left unclosed.
    if (s.parser && s.error.empty() && xmlParseChunk(s.parser, nullptr, 0, 1) != 0)
        s.fail("the event is not well-formed XML");
    // Once the parser is released, no further text reaches it until reset is called.
    s.release();
}

const std::string& EventXmlReader::text() const { return state_->text; }
bool EventXmlReader::textCut() const { return state_->textCut; }
// Returns the total number of bytes fed, not the size of the kept text.
std::uint64_t EventXmlReader::size() const { return state_->fed; }
const std::string& EventXmlReader::error() const { return state_->error; }

std::string EventXmlReader::eventAttribute(const std::string& name) const
{
    auto it = state_->attributes.find(name);
    // Empty when the attribute was missing or when the root element was not an event.
    return it == state_->attributes.end() ? std::string() : it->second;
}

std::optional<std::string> EventXmlReader::action(const std::string& name, const std::string& package) const
{
    auto it = state_->values.find(valueKey("action", package, name));
    // nullopt tells an absent value apart from an empty one. The package must match exactly as it
    // was written in the event.
    if (it == state_->values.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> EventXmlReader::data(const std::string& name) const
{
    auto it = state_->values.find(valueKey("data", "", name));
    if (it == state_->values.end()) return std::nullopt;
    return it->second;
}
