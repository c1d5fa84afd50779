/*
 * Tests session expiry, session ids, and the session list's lookup, purging, size bound and
 * renewal, with every time passed in explicitly as seconds.
 */
#include "web/site/Session.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using Vexil::Session;
using Vexil::SessionList;

// A session that was never touched expires at once: its expiry time is the current time. touch
// sets the expiry to the given time plus the timeout, and the last call wins even when it is
// shorter (900, then 300, gives t0 + 300). The session is still alive at its expiry second.
TEST(Session, ExpiresOneSecondAfterItsTimeoutAndTakesTheLastTimeout)
{
    Session s;
    const std::int64_t t0 = 1'700'000'000;
    EXPECT_TRUE(s.isExpired(t0));  // never renewed
    EXPECT_EQ(s.expiryTime(t0), t0);
    s.touch(900, t0);
    s.touch(300, t0);
    EXPECT_EQ(s.expiryTime(t0), t0 + 300);
    EXPECT_FALSE(s.isExpired(t0 + 300));
    EXPECT_TRUE(s.isExpired(t0 + 301));
}

TEST(Session, IdsAreRandomVersionFourUuids)
{
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        Session s;
        const std::string id = s.getId();
        ASSERT_EQ(id.size(), 36u);
        // Index 14 holds the UUID version digit. All 50 ids must be distinct, lowercase hex with
        // hyphens.
        EXPECT_EQ(id[14], '4');
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50u);
}

TEST(SessionList, FindsLiveSessionsPurgesExpiredOnesInOrder)
{
    SessionList list;
    const std::int64_t t0 = 1000;
    auto a = list.create(t0, "127.0.0.1");
    auto b = list.create(t0, "127.0.0.1");
    auto c = list.create(t0, "127.0.0.1");
    a->touch(300, t0);
    c->touch(300, t0);
    // An empty id finds nothing.
    EXPECT_EQ(list.find(""), nullptr);
    EXPECT_EQ(list.find(b->getId()), b);
    // Only b was never touched, so it goes at t0 + 1, while a and c live through t0 + 300 and go
    // at t0 + 301.
    list.purgeExpired(t0 + 1);  // b was never renewed
    EXPECT_EQ(list.find(b->getId()), nullptr);
    EXPECT_EQ(list.size(), 2u);
    list.purgeExpired(t0 + 300);
    EXPECT_EQ(list.size(), 2u);
    list.purgeExpired(t0 + 301);
    EXPECT_EQ(list.size(), 0u);
}

TEST(SessionList, IsBoundedAndEvictsNeverRenewedSessionsFirst)
{
    // With a limit of 3, creating 100 more sessions keeps the size at 3, and the one touched
    // session survives every eviction.
    SessionList list(3);
    auto kept = list.create(10, "127.0.0.1");
    kept->touch(300, 10);
    for (int i = 0; i < 100; ++i) list.create(10 + i, "127.0.0.1");
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.find(kept->getId()), kept);
}

TEST(SessionList, RenewGivesANewIdWithTheAttributesAndForgetsTheOldOne)
{
    SessionList list;
    auto old = list.create(10, "127.0.0.1");
    old->touch(300, 10);
    old->setAttribute("Form", std::string("kept"));
    // The attributes move rather than being copied, so the old session loses them. The new expiry
    // is the renewal time plus the old 300 s timeout.
    auto fresh = list.renew(old, 20);
    EXPECT_NE(fresh->getId(), old->getId());
    EXPECT_EQ(list.find(old->getId()), nullptr);
    EXPECT_EQ(list.find(fresh->getId()), fresh);
    EXPECT_EQ(fresh->getAttribute<std::string>("Form"), "kept");
    EXPECT_FALSE(old->hasAttribute("Form"));
    EXPECT_EQ(fresh->expiryTime(20), 320);
}
