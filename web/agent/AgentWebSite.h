#pragma once
// The console site every agent shares. The agent core reaches its notification area to post and clear its notices.

#include "web/site/NotificationArea.h"
#include "web/site/WebSite.h"

namespace Vexil {

class AgentWebSite : public WebSite {
public:
    NotificationArea& getNotificationArea() { return notificationArea_; }

private:
    NotificationArea notificationArea_;
};

}  // namespace Vexil
