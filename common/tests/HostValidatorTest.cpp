/*
 * Tests the messages HostValidator gives for IPv4 addresses and host names, and NetworkAdapter's
 * pipe-separated stored text, its display text and its parse errors. check runs a value through a
 * Validatable and returns the message, which is empty when the value passes. prefix cuts a message
 * down to a fixed head wherever the rest holds conversion error text that is not compared.
 */
#include "common/HostValidator.h"
#include "common/NetworkAdapter.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <netdb.h>

using namespace Vexil;

namespace {

std::string check(Validatable& validator, const std::string& value)
{
    return test::validationMessage(validator, value);
}

// substr stops at the end of the text, so an n past the end returns the whole message.
std::string prefix(const std::string& text, std::size_t n) { return text.substr(0, n); }

}  // namespace

TEST(HostValidator, AddressOnly)
{
    // In ipv4Only mode with lookup off, dotted addresses pass, and so does an empty value.
    HostValidator v(HostValidator::ipv4Only, 0, false);
    EXPECT_EQ(check(v, ""), "");
    EXPECT_EQ(check(v, "10.1.2.3"), "");
    EXPECT_EQ(check(v, " 10.1.2.3 "), "");
    EXPECT_EQ(v.getValue(), "10.1.2.3");  // blanks are removed from the validator's own copy
    // Each bad value must give the fixed head with the trimmed value, followed by some conversion
    // text. A lone blank trims to empty and still fails here, although the empty value above
    // passed.
    for (const char* bad : {"10.1.2.300", "host1", "10.1.2", " "}) {
        const std::string message = check(v, bad);
        const std::string head = "Invalid IPv4 address: " + v.getValue() + ": ";
        EXPECT_EQ(prefix(message, head.size()), head) << bad;
        EXPECT_GT(message.size(), head.size()) << "no conversion error text: " << message;
    }
}

TEST(HostValidator, HostNameRules)
{
    HostValidator v(HostValidator::addressOrName, 0, false);
    const std::string label63(63, 'a');
    // Four 63-character labels and three dots come to exactly 255 characters, the longest name
    // that passes.
    const std::string name255 = label63 + "." + label63 + "." + label63 + "." + std::string(63, 'b');
    ASSERT_EQ(name255.size(), 255u);
    // Some values pass that may look odd: an inner blank, an underscore after a label's first
    // character, and one or two trailing dots. A third trailing dot, or an empty label before more
    // text, fails. Indices are character positions in the whole value. For example, host- fails at
    // index 4, its last character, and the 64-character label fails at index 3, where it starts.
    struct Case {
        std::string value;
        std::string message;
    } cases[] = {
        {"host1.example", ""},
        {"10.0.0.1", ""},
        {"ho st", ""},
        {"h_1", ""},
        {"a.", ""},
        {"a..", ""},
        {"1a.b-c.d", ""},
        {label63, ""},
        {name255, ""},
        {"   ", "Input ip/hostname is empty."},
        {"-host", "Invalid first character in segment at index 0"},
        {"host-", "Invalid last character in segment at index 4"},
        {"a..b", "Empty segment found at index 2"},
        {"a...", "Empty segment found at index 2"},
        {".a", "Input ip/hostname cannot start with '.' character"},
        {"ab.c*d", "Invalid character in segment at index 4"},
        {"h*1", "Invalid character in segment at index 1"},
        {"ok." + std::string(64, 'a'), "Invalid segment length at index 3"},
        {name255 + "b", "Input ip/hostname length exceeds 255 characters."},
        {"ab._c", "Invalid first character in segment at index 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(v, c.value), c.message) << c.value;
}

TEST(HostValidator, ResolvesOnRequest)
{
    HostValidator v(HostValidator::addressOrName, 0, true);
    EXPECT_EQ(check(v, "-bad"), "Invalid first character in segment at index 0");  // syntax first, no lookup
    // The name passes when the system's resolver answers for it; a root without /etc/hosts entries answers
    // nothing for "localhost" either.
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo("localhost", nullptr, nullptr, &found);
    if (found) ::freeaddrinfo(found);
    // Skips rather than fails when the host's resolver has no answer for localhost, since the
    // result would then depend on the host's setup.
    if (error != 0) GTEST_SKIP() << "the system resolves no address for localhost: " << ::gai_strerror(error);
    EXPECT_EQ(check(v, "localhost"), "");
}

TEST(NetworkAdapter, StoredAndDisplayForms)
{
    NetworkAdapter a;
    EXPECT_EQ(a.name, "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(boost::logic::indeterminate(a.dhcp));

    // The stored text is name|description|dhcp|address, where dhcp is 0 for static and 1 for DHCP.
    // The display text is the description, then STATIC or DHCP, then the address.
    a.parse("eth0|Intel Ethernet|0|10.1.2.3");
    EXPECT_EQ(a.name, "eth0");
    EXPECT_EQ(a.description, "Intel Ethernet");
    EXPECT_TRUE(!a.dhcp);
    ASSERT_EQ(a.addresses.size(), 1u);
    EXPECT_EQ(a.addresses[0].to_string(), "10.1.2.3");
    EXPECT_EQ(a.toText("10.1.2.3"), "eth0|Intel Ethernet|0|10.1.2.3");
    EXPECT_EQ(a.toDisplayText("10.1.2.3"), "Intel Ethernet STATIC 10.1.2.3");

    NetworkAdapter b;
    b.parse("{A1B2}|Wi-Fi|1|192.0.2.9");
    EXPECT_TRUE(bool(b.dhcp));
    EXPECT_EQ(b.toText("192.0.2.9"), "{A1B2}|Wi-Fi|1|192.0.2.9");
    EXPECT_EQ(b.toDisplayText("192.0.2.9"), "Wi-Fi DHCP 192.0.2.9");

    NetworkAdapter c;
    // A DHCP field such as maybe parses as indeterminate. It is stored as 2 and displayed as
    // nothing, which leaves two blanks. Parsing that 2 again keeps it indeterminate, as the round
    // trip shows.
    c.parse("x|Virtual|maybe|192.0.2.1");
    EXPECT_TRUE(boost::logic::indeterminate(c.dhcp));
    EXPECT_EQ(c.toText("192.0.2.1"), "x|Virtual|2|192.0.2.1");
    EXPECT_EQ(c.toDisplayText("192.0.2.1"), "Virtual  192.0.2.1");
    NetworkAdapter round;
    round.parse(c.toText("192.0.2.1"));
    EXPECT_EQ(round.toText("192.0.2.1"), "x|Virtual|2|192.0.2.1");
}

TEST(NetworkAdapter, Failures)
{
    // Returns the ValidationException text, or an empty text when parse succeeds.
    auto parseError = [](const std::string& text) {
        NetworkAdapter a;
        try {
            a.parse(text);
            return std::string();
        } catch (const ValidationException& e) {
            return std::string(e.what());
        }
    };
    // An empty name, or a text with no separator at all, both report the name as missing.
    EXPECT_EQ(parseError("|b|1|10.0.0.1"), "Invalid NetworkAdapter : name not found");
    EXPECT_EQ(parseError("a"), "Invalid NetworkAdapter : name not found");
    EXPECT_EQ(parseError("a||1|10.0.0.1"), "Invalid NetworkAdapter : description not found");
    EXPECT_EQ(parseError("a|b|1"), "Invalid NetworkAdapter : DHCP information not found");
    EXPECT_EQ(parseError("a|b||10.0.0.1"), "Invalid NetworkAdapter : DHCP information not found");
    EXPECT_EQ(parseError("a|b|1|"), "Invalid NetworkAdapter : IP not found");
    EXPECT_EQ(prefix(parseError("a|b|1|host1"), 28), "Invalid IPv4 address: host1:");
    // Text after the address stays in the address field, so a fifth field makes the address itself
    // invalid.
    EXPECT_EQ(prefix(parseError("a|b|1|10.0.0.1|x"), 38), "Invalid IPv4 address: 10.0.0.1|x: Inva");

    NetworkAdapter a;
    a.description = "d";
    // With the default name and a description set, an empty address still makes toText throw.
    EXPECT_THROW(a.toText(""), ValidationException);
    a.name.clear();
    try {
        a.toDisplayText("10.0.0.1");
        FAIL();
    } catch (const ValidationException& e) {
        EXPECT_STREQ(e.what(), "NetworkAdapter : Name not given");
    }
    a.name = "n";
    a.description.clear();
    // validate throws on an empty description once a name is given.
    EXPECT_THROW(a.validate("10.0.0.1"), ValidationException);
}
