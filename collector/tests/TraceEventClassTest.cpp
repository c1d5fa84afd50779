/*
 * Checks the static table traceEventClasses and the lookup traceEventClassesTagged. The first test
 * walks every row for its position, its length bounds and its bracketed tag text, and counts the
 * reserved and untagged rows. The second pins chosen rows by value. The third gives, for each tag
 * item, the exact ascending id list the lookup must return. Those cases fit a lookup that wraps
 * the item in brackets and searches each row's tag string for it, with an empty item finding
 * nothing.
 */
#include "collector/TraceEventClass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

using Vexil::traceEventClasses;
using Vexil::traceEventClassesTagged;

namespace {
// Inclusive on both ends: range(23, 27) yields the five ids 23, 24, 25, 26 and 27.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to)
{
    std::vector<std::uint64_t> ids;
    for (auto i = from; i <= to; ++i) ids.push_back(i);
    return ids;
}
}  // namespace

TEST(TraceEventClass, RowsAreTheClassesInOrderWithinTheirLimits)
{
    // With the id check below, 203 rows means the ids run from 0 to 202.
    ASSERT_EQ(traceEventClasses.size(), 203u);
    std::map<std::string, int> tagCounts;
    for (std::size_t i = 0; i < traceEventClasses.size(); ++i) {
        const auto& row = traceEventClasses[i];
        // Each id equals its index, which is what lets SpotChecks and the lookup expectations
        // address rows by id.
        EXPECT_EQ(row.id, i);
        EXPECT_LE(std::strlen(row.name), 44u) << i;
        EXPECT_LE(std::strlen(row.description), 433u) << i;
        // ASSERT ends the test on a too-short tag string before tags[0] is read; "[]" is the
        // shortest text that passes.
        ASSERT_GE(std::strlen(row.tags), 2u);
        EXPECT_EQ(row.tags[0], '[');
        // Rows are grouped by their whole tag string, so a row counts as "[reserved]" or "[]" only
        // when that is its entire tag text.
        ++tagCounts[row.tags];
    }
    EXPECT_EQ(tagCounts["[reserved]"], 33);
    EXPECT_EQ(tagCounts["[]"], 111);
}

TEST(TraceEventClass, SpotChecks)
{
    struct Row {
        std::uint64_t id;
        const char* tags;
        const char* name;
        const char* description;
    } const rows[] = {
        {0, "[reserved]", "Reserved", ""},
        {14, "[loginout][login]", "Audit Login", "Occurs when a user successfully logs in to SQL Server."},
        {15, "[loginout][logout]", "Audit Logout", nullptr},
        {20, "[loginout][login-failed]", "Audit Login Failed",
         "Indicates that a login attempt to SQL Server from a client failed."},
        {28, "[]", "Degree of Parallelism Event (7.0 Insert)", nullptr},
        {30, "[reserved]", "Reserved", "Use Event 28 instead."},
        {32, "[reserved]", "Reserved", ""},
        {39, "[]", "Deprecated", ""},
        {40, "[query][query-begin]", "SQL:StmtStarting", nullptr},
        {41, "[query][query-complete]", "SQL:StmtCompleted", nullptr},
        {51, "[scan][scan-started]", "Scan:Started", nullptr},
        {67, "[query-exception]", "Execution Warnings", nullptr},
        {82, "[]", "User Configurable (0-9)", nullptr},
        {91, "[transaction]", "User Configurable (0-9)", nullptr},
        {107, "[account-admin]", "Audit Login Change Password Event",
         "Occurs when a SQL Server login password is changed.\nPasswords are not recorded."},
        {114, "[user-rights-use-dml]", "Audit Schema Object Access Event", nullptr},
        {115, "[]", "Audit Backup/Restore Event", nullptr},
        {147, "[reserved]", "Undefined", "Undefined"},
        {174, "[reserved]", "Undefined", "Undefined"},
        {175, "[object-access]", "Audit Server Alter Trace Event", nullptr},
        {177, "[account-admin]", "Audit Server Principal Management Event", nullptr},
        {189, "[]", "Lock:Timeout (timeout > 0)", nullptr},
        {197, "[reserved]", "Reserved", ""},
        {202, "[]", "QN: dynamics", nullptr},
    };
    for (const auto& r : rows) {
        // at() throws on an id past the table, so a wrong id fails the test instead of reading
        // outside the table.
        const auto& row = traceEventClasses.at(r.id);
        EXPECT_STREQ(row.tags, r.tags) << r.id;
        EXPECT_STREQ(row.name, r.name) << r.id;
        // A null expected description leaves the text unpinned; the row then only has to carry a
        // non-empty one.
        if (r.description) {
            EXPECT_STREQ(row.description, r.description) << r.id;
        } else {
            EXPECT_GT(std::strlen(row.description), 0u) << r.id;
        }
    }
}

TEST(TraceEventClass, TagLookupIsAPlainSubstringTest)
{
    auto transaction = range(181, 188);
    // Inserted at the front so the list stays ascending (50, 91, 92, then 181 to 188), because the
    // lookup's result is compared in order.
    transaction.insert(transaction.begin(), {50, 91, 92});
    auto reserved = range(0, 9);
    for (auto id : {29, 30, 31, 32, 48, 49, 56, 57, 62, 63, 64, 65, 66, 99, 101, 144, 145, 147, 151, 154, 174, 179, 197})
        reserved.push_back(id);
    auto access = range(128, 131);
    for (auto id : {134, 135, 152, 153, 164, 173, 175, 176, 178, 180}) access.push_back(id);
    auto admin = range(104, 111);
    admin.push_back(177);

    struct Case {
        std::string item;
        std::vector<std::uint64_t> ids;
    } const cases[] = {
        {"transaction", transaction},
        {"reserved", reserved},
        {"login", {14}},
        {"loginout", {14, 15, 20}},
        {"loginout][login", {14}},
        {"lock", range(23, 27)},
        {"query", {40, 41}},
        {"query-exception", {33, 67}},
        {"user-rights-use-priv", {102, 103, 112, 132, 133, 170, 171, 172}},
        {"account-admin", admin},
        {"object-access", access},
        {"Login", {}},
        {"", {}},  // would otherwise form "[]"
        {"logi", {}},
    };
    // Whole vectors are compared, so ids must come in table order, with none repeated or missing.
    for (const auto& c : cases) EXPECT_EQ(traceEventClassesTagged(c.item), c.ids) << c.item;
}
