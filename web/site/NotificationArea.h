#pragma once
// The messages a site shows above its pages, rendered into two placeholders of its main template: one for messages
// that stay (persistent) and one for messages shown on the next page only. Levels: 1 notice, 2 warning, 4 error
// (shown first), anything else success. Message texts are escaped when rendered.
//
//   notifications.setMessage("Settings saved", 0);          // the outcome of one action
//   notifications.addMessage("Objective init failed", 4, true);
//
// The agent core and concurrent pages use it: every operation takes the area's lock.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace Vexil {

class PageTemplate;

class NotificationArea {
public:
    struct Message {
        std::string text;
        std::int32_t level = 0;
        bool persist = false;
    };

    // Sets both placeholders of the template to the empty text, persistent.
    NotificationArea(PageTemplate& page, const std::string& persistentName, const std::string& nextRenderName);
    NotificationArea(const NotificationArea&) = delete;
    NotificationArea& operator=(const NotificationArea&) = delete;

    // Level 4 goes to the front, any other level to the back; then renders.
    void addMessage(const std::string& text, std::int32_t level, bool persist);
    // Drops every message that does not persist, then adds this one (not persistent).
    void setMessage(const std::string& text, std::int32_t level);
    // Drops every message of that level without rendering.
    void removeLevel(std::int32_t level);
    // Drops every message that does not persist, without rendering: once a page has shown them.
    void removeShownOnce();
    // Drops every message of that text and level without rendering (a poster withdrawing its own notice).
    void removeMessage(const std::string& text, std::int32_t level);
    // Drops every message and empties both placeholders.
    void clear();
    void render();
    std::deque<Message> messages() const;

private:
    void renderLocked();

    PageTemplate& page_;
    const std::string persistentName_;
    const std::string nextRenderName_;
    mutable std::mutex mutex_;
    std::deque<Message> messages_;
};

}  // namespace Vexil
