#pragma once
// An HTML text with placeholders "@@@NAME@@@" (NAME of letters, digits, ':' and '_') and two sets of values:
// persistent ones, used by every rendering until replaced, and next-render ones, used once. A placeholder without a
// value disappears; values are written as they are (callers escape what they put in: htmlEscape, or JSON for
// scripts) and are not searched for placeholders again.
//
//   PageTemplate page(text);
//   page.setValue("agent_product_name", name, PageTemplate::persistent);
//   page.setValue("CONTENT", body, PageTemplate::nextRender);
//   reply.content = page.render();
//
// The maps take the template's own lock, so the agent core may post notices while pages render; a page that fills
// and renders a shared template holds the site's page lock around both (web/agent/AgentWebSite.h).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Vexil {

class PageTemplate {
public:
    enum Scope : int { nextRender = 0, persistent = 1 };

    PageTemplate() = default;
    explicit PageTemplate(std::string text) : text_(std::move(text)) {}
    PageTemplate(const char* text, std::size_t length) : text_(text, length) {}
    PageTemplate(const PageTemplate& other);
    PageTemplate& operator=(const PageTemplate& other);

    // Scope 0 next rendering only, 1 persistent; any other scope is ignored.
    void setValue(const std::string& name, const std::string& value, int scope);
    void setNumber(const std::string& name, std::uint32_t number, int scope);
    // The page; empties the next-render values.
    std::string render();
    // Replaces the first "@@@name@@@" of the text itself by the given section (the network page's event options).
    void insertSection(const std::string& name, const std::string& section);
    const std::string& text() const { return text_; }

private:
    mutable std::mutex mutex_;
    std::string text_;
    std::map<std::string, std::string> persistent_;
    std::map<std::string, std::string> nextRender_;
};

}  // namespace Vexil
