#pragma once
// The messages a site shows above its pages, each with a level (4 error, 2 information, ...).
// Page handlers run concurrently: every operation takes the area's lock.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Vexil {

class NotificationArea {
public:
    struct Message {
        std::int32_t level = 0;
        std::string text;
    };

    void add(std::int32_t level, const std::string& text);
    // Drops every message of that level.
    void removeLevel(std::int32_t level);
    std::vector<Message> messages() const;

private:
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

}  // namespace Vexil
