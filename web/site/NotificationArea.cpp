/*
 * Keeps an ordered list of messages and turns it into HTML blocks written into two page
 * placeholders. A call that adds a message rebuilds both values through renderLocked. The removals
 * only edit the list, so the placeholders keep the old blocks until the next addMessage,
 * setMessage or render. Messages that persist go to the persistent value and the others to the
 * next-render value, which the page drops after one rendering. Every public method takes the one
 * mutex, and renderLocked expects it to be held.
 */
#include "web/site/NotificationArea.h"

#include "common/CommonFunctions.h"
#include "web/site/PageTemplate.h"

#include <algorithm>

namespace Vexil {

namespace {

std::string block(const NotificationArea::Message& message)
{
    // Levels other than 1, 2 and 4, including 0 and 3, show as success.
    const char* cls = "default";
    const char* label = "<i class='fa fa-check'></i> Success";
    switch (message.level) {
    case 1: cls = "info"; label = "<i class='fa fa-exclamation-triangle'></i> Notice"; break;
    case 2: cls = "warning"; label = "<i class='fa fa-exclamation-triangle'></i> Warning"; break;
    case 4: cls = "critical"; label = "<i class='fa fa-exclamation-triangle'></i> Error"; break;
    default: break;
    }
    std::string out = "<div class=\"notification-area \n";
    out += cls;
    out += "\n\"><span> \n";
    out += label;
    out += "\n&nbsp;</span>";
    // A run of line feeds is one break; a leading or trailing one still gives an empty line.
    const std::string& text = message.text;
    // Splitting examples: "a\n\nb" gives "a<br/>b<br/>", "a\n" gives "a<br/><br/>", and an empty
    // text gives a lone "<br/>". Every piece is escaped before it is appended.
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        out += xmlEscape(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        out += "<br/>";
        if (end == std::string::npos) break;
        start = text.find_first_not_of('\n', end);
        if (start == std::string::npos) {
            out += "<br/>";
            break;
        }
    }
    out += "</div>";
    return out;
}

}  // namespace

NotificationArea::NotificationArea(PageTemplate& page, const std::string& persistentName,
                                   const std::string& nextRenderName)
    : page_(page), persistentName_(persistentName), nextRenderName_(nextRenderName)
{
    page_.setValue(persistentName_, "", PageTemplate::persistent);
    page_.setValue(nextRenderName_, "", PageTemplate::persistent);
}

void NotificationArea::addMessage(const std::string& text, std::int32_t level, bool persist)
{
    std::lock_guard lock(mutex_);
    // Errors are pushed to the front, so the newest error comes first and other levels keep their
    // arrival order behind the errors.
    if (level == 4) messages_.push_front({text, level, persist});
    else messages_.push_back({text, level, persist});
    renderLocked();
}

void NotificationArea::setMessage(const std::string& text, std::int32_t level)
{
    std::lock_guard lock(mutex_);
    std::erase_if(messages_, [](const Message& m) { return !m.persist; });
    if (level == 4) messages_.push_front({text, level, false});
    else messages_.push_back({text, level, false});
    renderLocked();
}

void NotificationArea::removeLevel(std::int32_t level)
{
    std::lock_guard lock(mutex_);
    std::erase_if(messages_, [level](const Message& m) { return m.level == level; });
}

void NotificationArea::removeShownOnce()
{
    std::lock_guard lock(mutex_);
    std::erase_if(messages_, [](const Message& m) { return !m.persist; });
}

void NotificationArea::removeMessage(const std::string& text, std::int32_t level)
{
    std::lock_guard lock(mutex_);
    std::erase_if(messages_, [&](const Message& m) { return m.level == level && m.text == text; });
}

void NotificationArea::clear()
{
    std::lock_guard lock(mutex_);
    messages_.clear();
    page_.setValue(persistentName_, "", PageTemplate::persistent);
    page_.setValue(nextRenderName_, "", PageTemplate::persistent);
    // A message rendered for the next page only must not outlive the clear either.
    page_.setValue(nextRenderName_, "", PageTemplate::nextRender);
}

void NotificationArea::render()
{
    std::lock_guard lock(mutex_);
    renderLocked();
}

std::deque<NotificationArea::Message> NotificationArea::messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

void NotificationArea::renderLocked()
{
    std::string stay;
    std::string once;
    // Both values are rebuilt from the whole list every time, in list order, so errors lead in
    // each.
    for (const Message& m : messages_) (m.persist ? stay : once) += block(m);
    // The page's next render() consumes this value, but the messages stay in the list until
    // removeShownOnce or setMessage drops them, so a later render posts them again.
    page_.setValue(nextRenderName_, once, PageTemplate::nextRender);
    page_.setValue(persistentName_, stay, PageTemplate::persistent);
}

}  // namespace Vexil
