#include "web/site/NotificationArea.h"

#include <algorithm>

namespace Vexil {

void NotificationArea::add(std::int32_t level, const std::string& text)
{
    std::lock_guard lock(mutex_);
    messages_.push_back({level, text});
}

void NotificationArea::removeLevel(std::int32_t level)
{
    std::lock_guard lock(mutex_);
    std::erase_if(messages_, [level](const Message& message) { return message.level == level; });
}

std::vector<NotificationArea::Message> NotificationArea::messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

}  // namespace Vexil
