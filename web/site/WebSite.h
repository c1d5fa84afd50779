#pragma once
// Base of the web console's sites. The agent core holds the site it created and drops it when the console stops.

namespace Vexil {

class WebSite {
public:
    WebSite() = default;
    virtual ~WebSite() = default;
    WebSite(const WebSite&) = delete;
    WebSite& operator=(const WebSite&) = delete;
};

}  // namespace Vexil
