// The running agent's SQL Server pages in headless Chromium (Debian's chromium and chromedriver, driven by Debian's
// Python): status, latest events, event-ID lookup, databases and tables, domains, and general settings that the
// agent uses after the console's restart.

#include "web/mssql/tests/agent/MSSQLAgentConsole.h"

#include <gtest/gtest.h>

using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

// The trace the agent creates: its size and count parameters, one entry per creation.
std::vector<std::pair<std::string, std::string>> traceCreations(const AgentProcess& agent)
{
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream log(agent.odbcLog());
    std::string line;
    while (std::getline(log, line)) {
        boost::system::error_code ec;
        const auto v = boost::json::parse(line, ec);
        if (ec || !v.is_object()) continue;
        const auto& call = v.as_object();
        const auto* sql = call.if_contains("sql");
        const auto* params = call.if_contains("params");
        if (!sql || !params || !params->is_array() || params->as_array().size() < 2) continue;
        if (std::string(sql->as_string()).find("EXEC sp_trace_create") == std::string::npos) continue;
        const auto text = [](const boost::json::value& p) {
            return p.is_string() ? std::string(p.as_string()) : boost::json::serialize(p);
        };
        found.emplace_back(text(params->as_array()[0]), text(params->as_array()[1]));
    }
    return found;
}

}  // namespace

TEST(MSSQLConsoleBrowserTest, EachPageAgainstTheRunningAgent)
{
    MSSQLAgentConsole console;
    boost::json::array hostile = console.agent.templates()[0].as_array();
    hostile[MSSQLAgentConsole::DatabaseName] = "Sales<script>window.__xss=1</script>";
    hostile[MSSQLAgentConsole::LoginName] = "mal\"lory";
    hostile[MSSQLAgentConsole::EventClass] = 14;
    console.start(MSSQLAgentConsole::databaseRules({"master", "Pay<b>roll\""},
                                                   {"Orders", "<img src=x onerror=window.__xss=2>"}),
                  {hostile});
    const auto before = traceCreations(console.agent);

    const auto r = runProcess({"/usr/bin/python3", "-I", VEXIL_SOURCE_DIR "/web/mssql/tests/browser/mssql_browser.py",
                               VEXIL_SOURCE_DIR "/web/agent/tests/browser", console.url(""), console.spki(),
                               MSSQLAgentConsole::password},
                              "", 240s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    // The general page's save is an ordinary event of the agent's life: logged at info.
    EXPECT_NE(console.agent.agentLog().find("[info] General Configuration Settings updated successfully"),
              std::string::npos)
        << console.agent.agentLog();

    // The agent's reset after the restart creates its trace with the sizes saved on the general page.
    std::vector<std::pair<std::string, std::string>> after;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        after = traceCreations(console.agent);
        if (!after.empty() && after.back() == std::pair<std::string, std::string>{"20", "12"}) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(after.empty()) << console.agent.odbcLog();
    EXPECT_NE(before.back(), after.back());
    EXPECT_EQ(after.back(), (std::pair<std::string, std::string>{"20", "12"})) << console.agent.agentLog();
}
