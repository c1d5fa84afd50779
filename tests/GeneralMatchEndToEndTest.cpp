// The general match of an audit policy as the running agent applies it to the rows of a busy server: a
// user-written regular expression that the engine gives up on, and a long search text whose pattern is cut to the
// pattern's limit.

#include "tests/AgentConfiguration.h"
#include "tests/AgentProcess.h"

#include "service/CVexilMSSQLService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <regex>

using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

constexpr double busyRate = 400;  // rows a second

// The demo's audit policy with another general match, stored as the console's editor stores it.
void setGeneralMatch(const std::string& match, bool regex)
{
    AgentConfiguration configuration;
    ASSERT_TRUE(configuration->load(0));
    CVexilMSSQLService service(*configuration);
    ObjectiveRecord objective;
    ASSERT_TRUE(service.Read_Objective_Registry(1, objective, false));
    objective.generalMatch = match;
    objective.generalMatchRegex = regex ? 1 : 0;
    service.writeObjective(1, objective, false, false);
    ASSERT_TRUE(configuration->save());
}

// The statements of the events in the file destination.
std::vector<std::string> statements(const AgentProcess& agent)
{
    std::vector<std::string> texts;
    for (const std::string& line : agent.eventLines())
        if (const auto data = eventData(line))
            if (const auto* text = data->if_contains("TextData"); text && text->is_string())
                texts.emplace_back(text->as_string());
    return texts;
}

// How many of rows 1..rows have a statement the test accepts.
std::size_t rowsWhere(const boost::json::array& templates, long long rows,
                      const std::function<bool(const std::string&)>& test)
{
    std::size_t n = 0;
    for (long long i = 0; i < rows; ++i)
        if (test(std::string(templates[static_cast<std::size_t>(i) % templates.size()].as_array()[0].as_string()))) ++n;
    return n;
}

}  // namespace

// An expression too complex for a row makes the engine give up on it, and on every row like it: the row passes the
// general match (nothing is lost), the agent says so once for the audit policy, and counts the rows at its stop.
TEST(GeneralMatchEndToEnd, AnExpressionTheEngineGivesUpOnIsLoggedOnceAndItsRowsCounted)
{
    AgentProcess agent;
    const long long rows = 1600;
    agent.writeScript(rows, busyRate, nowSeconds());
    ASSERT_EQ(agent.configure({}), 0);
    // Nested repetition that never ends in a match: only the rows of failed logins reach it.
    setGeneralMatch("login failed(.*)*#", true);
    const auto failedLogin = [](const std::string& text) { return text.find("Login failed") != std::string::npos; };
    const std::size_t expected = rowsWhere(agent.templates(), rows, failedLogin);
    ASSERT_GT(expected, 100u);

    auto process = agent.start();
    ASSERT_TRUE(waitFor([&] { return statements(agent).size() >= expected; }, 120s))
        << statements(agent).size() << " of " << expected << " events\n"
        << agent.agentLog().substr(0, 20000);
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(60s), std::optional<int>(0)) << agent.agentLog().substr(0, 20000);

    const std::vector<std::string> texts = statements(agent);
    EXPECT_EQ(texts.size(), expected);
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), failedLogin)), texts.size());
    const std::string log = agent.agentLog();
    EXPECT_EQ(occurrences(log, "textmatch: threw exception regex_error : .*login failed(.*)*#.* : The complexity"),
              1u)
        << log.substr(0, 20000);
    std::smatch count;
    ASSERT_TRUE(std::regex_search(log, count, std::regex(R"(audit policy \d+ gave up on (\d+) row\(s\))"))) << log;
    EXPECT_EQ(std::stoull(count[1]), expected);
}

// A long search text makes a pattern longer than its limit, which cuts it: the cut falls between two characters,
// so that the pattern still matches the rows whose statement ends with what the cut kept.
TEST(GeneralMatchEndToEnd, ASearchTextCutToThePatternsLimitStillMatches)
{
    AgentProcess agent;
    std::string accents;
    for (int i = 0; i < 255; ++i) accents += "\xC3\xA9";  // é
    // The pattern ^.*a followed by 255 two-byte characters and .*$ is cut after 253 and a half of them.
    const std::string kept = "a" + accents.substr(0, 253 * 2);
    boost::json::array row = agent.templates()[0].as_array();
    row[0] = "-- " + kept;
    const long long rows = 800;
    agent.writeScript(rows, busyRate, nowSeconds(), {row});
    ASSERT_EQ(agent.configure({}), 0);
    setGeneralMatch("a" + accents, false);
    const auto endsWithKept = [&](const std::string& text) {
        return text.size() >= kept.size() && text.compare(text.size() - kept.size(), kept.size(), kept) == 0;
    };
    const std::size_t expected = rowsWhere(agent.templates(), rows, endsWithKept);
    ASSERT_GT(expected, 40u);

    auto process = agent.start();
    const bool arrived = waitFor([&] { return statements(agent).size() >= expected; }, 60s);
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(60s), std::optional<int>(0)) << agent.agentLog().substr(0, 20000);
    const std::vector<std::string> texts = statements(agent);
    EXPECT_TRUE(arrived) << texts.size() << " of " << expected << " events";
    EXPECT_EQ(texts.size(), expected);
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), endsWithKept)), texts.size());
}
