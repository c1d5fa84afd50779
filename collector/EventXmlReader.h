#pragma once
// Reads the XML of one Extended Events event with a real XML parser, fed in pieces as the event is fetched.
//
//     EventXmlReader reader(65535, 512);
//     reader.reset();
//     reader.feed(piece1); reader.feed(piece2); reader.finish();
//     reader.action("username", "sqlserver");   // the value of that action's own <value> element
//
// Values are taken only from their own elements: the attributes of the event element, and the <value> child of each
// <action> and <data> child of the event. Text inside a value (a statement that a user wrote) is character data and
// never counts as markup, whatever it looks like. Memory stays bounded whatever the size of the event: each value is
// kept up to maxValue bytes and the raw XML up to maxText bytes; the rest is read and passed over. A document type
// declaration is refused (no entity of the input is ever expanded). libxml2 stays inside the source file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class EventXmlReader {
public:
    EventXmlReader(std::size_t maxText, std::size_t maxValue);
    ~EventXmlReader();
    EventXmlReader(const EventXmlReader&) = delete;
    EventXmlReader& operator=(const EventXmlReader&) = delete;

    // Starts a new event.
    void reset();
    // A piece of the event's XML, UTF-8.
    void feed(std::string_view utf8);
    // The end of the event.
    void finish();

    // The first maxText bytes of the XML as fed (cut at a character boundary); textCut tells whether more followed.
    const std::string& text() const;
    bool textCut() const;
    std::uint64_t size() const;  // bytes fed

    // An attribute of the event element; empty when absent.
    std::string eventAttribute(const std::string& name) const;
    // The text of the first <action> (or <data>) child of the event with that name (and package), if there is one.
    std::optional<std::string> action(const std::string& name, const std::string& package) const;
    std::optional<std::string> data(const std::string& name) const;
    // The first error of the parser; empty for a well-formed event.
    const std::string& error() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};
