// The local groups from the system's group database.

#include "common/platform/LocalAccounts.h"

#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Vexil;

TEST(LocalAccountsTest, SystemGroupsListMembersByNameAndPrimaryGroup)
{
    test::SystemRoot root("TESTHOST");
    auto accounts = LocalAccounts::system();
    std::string machine;
    ASSERT_TRUE(accounts->computerName(machine));
    EXPECT_EQ(machine, "TESTHOST");

    std::vector<LocalGroupMember> members;
    ASSERT_EQ(accounts->groupMembers("root", members), NERR_Success);
    bool root_ = false;
    for (const auto& m : members) {
        root_ = root_ || m.domainAndName == "TESTHOST\\root";
        EXPECT_EQ(m.kind, SidTypeUser);
    }
    EXPECT_TRUE(root_) << "root's primary group holds root";
    EXPECT_EQ(accounts->groupMembers("no-such-group-here", members), NET_ERROR_NO_SUCH_ALIAS);
    EXPECT_TRUE(members.empty());
}
