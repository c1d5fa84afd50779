/*
 * Fills the placeholders of a stored text from two name-to-value maps in one pass. render() scans
 * for "@@@" and measures a placeholder with placeholderAt. It copies the text before the
 * placeholder, then appends the next-render value, else the persistent one, else nothing.
 * Afterwards the next-render map is emptied. Every member that touches the maps or the text takes
 * the template's mutex.
 */
#include "web/site/PageTemplate.h"

#include <cctype>

namespace Vexil {

namespace {

constexpr std::string_view marker = "@@@";

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_'; }

// Length of the placeholder starting at pos, or 0: "@@@", one or more name characters, "@@@".
std::size_t placeholderAt(const std::string& text, std::size_t pos)
{
    if (text.compare(pos, marker.size(), marker) != 0) return 0;
    std::size_t end = pos + marker.size();
    while (end < text.size() && isNameChar(text[end])) ++end;
    // Rejects an empty name and a run not closed by a marker: "@@@A@@@" at 0 gives 7, and "@@@@@@"
    // gives 0.
    if (end == pos + marker.size() || text.compare(end, marker.size(), marker) != 0) return 0;
    return end + marker.size() - pos;
}

}  // namespace

PageTemplate::PageTemplate(const PageTemplate& other)
{
    std::lock_guard lock(other.mutex_);
    text_ = other.text_;
    persistent_ = other.persistent_;
    nextRender_ = other.nextRender_;
}

PageTemplate& PageTemplate::operator=(const PageTemplate& other)
{
    if (this == &other) return *this;
    // scoped_lock takes both mutexes together without an ordering deadlock; the self check above
    // is needed because locking one std::mutex twice is undefined.
    std::scoped_lock lock(mutex_, other.mutex_);
    text_ = other.text_;
    persistent_ = other.persistent_;
    nextRender_ = other.nextRender_;
    return *this;
}

void PageTemplate::setValue(const std::string& name, const std::string& value, int scope)
{
    std::lock_guard lock(mutex_);
    if (scope == nextRender) nextRender_[name] = value;
    else if (scope == persistent) persistent_[name] = value;
}

void PageTemplate::setNumber(const std::string& name, std::uint32_t number, int scope)
{
    setValue(name, std::to_string(number), scope);
}

std::string PageTemplate::render()
{
    std::lock_guard lock(mutex_);
    std::string out;
    out.reserve(text_.size());
    std::size_t copied = 0;
    for (std::size_t pos = text_.find(marker); pos != std::string::npos; pos = text_.find(marker, pos)) {
        const std::size_t length = placeholderAt(text_, pos);
        if (length == 0) {
            // Moves on one character so that an overlapping marker is still found: in "@@@@X@@@"
            // the try at 0 fails, and the try at 1 replaces "@@@X@@@" while keeping the first "@".
            ++pos;
            continue;
        }
        out.append(text_, copied, pos - copied);
        const std::string name = text_.substr(pos + marker.size(), length - 2 * marker.size());
        // A next-render value wins over a persistent one of the same name.
        if (auto it = nextRender_.find(name); it != nextRender_.end()) out += it->second;
        else if (auto p = persistent_.find(name); p != persistent_.end()) out += p->second;
        // The search continues in the template text past the placeholder, so inserted values are
        // never scanned.
        pos += length;
        copied = pos;
    }
    out.append(text_, copied);
    nextRender_.clear();
    return out;
}

void PageTemplate::insertSection(const std::string& name, const std::string& section)
{
    std::lock_guard lock(mutex_);
    const std::string placeholder = std::string(marker) + name + std::string(marker);
    // Changes the stored text for good, so later renders no longer see that placeholder; nothing
    // happens when it is absent.
    if (auto pos = text_.find(placeholder); pos != std::string::npos) text_.replace(pos, placeholder.size(), section);
}

}  // namespace Vexil
