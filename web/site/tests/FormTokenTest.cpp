#include "web/site/FormToken.h"

#include <gtest/gtest.h>

using Vexil::FormToken;

TEST(FormToken, HoldsOnlyForItsPurposeSessionAndLifetime)
{
    const FormToken tokens;
    const std::string token = tokens.issue("login", "session-a", 1000);
    // As long as the session ids and the other nonces a page carries.
    EXPECT_EQ(token.size(), 36u);
    std::string tampered = token;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    const std::string later = "000003e9" + token.substr(8);
    const struct {
        const char* what;
        std::string token, purpose, session;
        std::int64_t now;
        bool holds;
    } cases[] = {
        {"as issued", token, "login", "session-a", 1000, true},
        {"at the end of its lifetime", token, "login", "session-a", 1300, true},
        {"after it", token, "login", "session-a", 1301, false},
        {"before it was issued", token, "login", "session-a", 999, false},
        {"another purpose", token, "setup", "session-a", 1000, false},
        {"another session", token, "login", "session-b", 1000, false},
        {"no session", token, "login", "", 1000, false},
        {"a changed digit", tampered, "login", "session-a", 1000, false},
        {"another time", later, "login", "session-a", 1001, false},
        {"empty", "", "login", "session-a", 1000, false},
        {"no time", token.substr(8), "login", "session-a", 1000, false},
        {"a time not in hex", "+00003e8" + token.substr(8), "login", "session-a", 1000, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens.verify(c.token, c.purpose, c.session, c.now, 300), c.holds) << c.what;
    // A nonce is taken once.
    FormToken taking;
    const std::string once = taking.issue("login", "session-a", 1000);
    EXPECT_TRUE(taking.take(once, "login", "session-a", 1010, 300));
    EXPECT_FALSE(taking.take(once, "login", "session-a", 1020, 300));
    EXPECT_FALSE(taking.take(tampered, "login", "session-a", 1020, 300));
    // Two forms given to one session in the same second are two nonces.
    EXPECT_TRUE(taking.take(taking.issue("login", "session-a", 1000), "login", "session-a", 1010, 300));
    // Another site's key signs other nonces.
    EXPECT_FALSE(FormToken().verify(token, "login", "session-a", 1000, 300));
}

TEST(FormToken, ATakenNonceStaysTakenWhenTheStoreOverflows)
{
    FormToken tokens;
    const std::string first = tokens.issue("login", "session-a", 1000);
    const std::string untaken = tokens.issue("login", "session-a", 1001);
    ASSERT_TRUE(tokens.take(first, "login", "session-a", 1000, 300));
    for (std::size_t i = 0; i < FormToken::takenLimit; ++i)
        ASSERT_TRUE(tokens.take(tokens.issue("login", "session-b", 1001 + static_cast<std::int64_t>(i / 100)), "login",
                                "session-b", 1200, 300));
    // The first one has been pushed out of the store and still holds by its time: refused all the same.
    EXPECT_FALSE(tokens.take(first, "login", "session-a", 1200, 300));
    // A nonce issued after it is taken once.
    EXPECT_TRUE(tokens.take(untaken, "login", "session-a", 1200, 300));
    EXPECT_FALSE(tokens.take(untaken, "login", "session-a", 1200, 300));
    EXPECT_TRUE(tokens.take(tokens.issue("login", "session-a", 1200), "login", "session-a", 1200, 300));
}
