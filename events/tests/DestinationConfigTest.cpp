/*
 * Checks how a destination's configuration turns into text and identifiers: the enumeration
 * parsers and printers, the describe and describeTarget strings, and the SHA-1 identifiers derived
 * from those strings. The identifier test pipes every description through a Python process and
 * compares its hex digests with targetId, configId and cacheFileName, so the C++ hashing is
 * checked against an independent implementation. The last test pins down which settings move which
 * identifier, which decides whether a changed configuration keeps its target and cache file.
 */
#include "events/DestinationConfig.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

using namespace Vexil;

namespace {

// Returns the message of the std::out_of_range the call throws, or "(no error)" if it returns
// normally; any other exception escapes and fails the test.
std::string outOfRange(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(no error)";
}

// SHA-1 of each line of the input, by Python's hashlib.
std::vector<std::string> pythonSha1(const std::vector<std::string>& texts)
{
    // Each text becomes one line; the script splits the raw bytes on '\n' and drops the last empty
    // piece, so a text must not contain a newline itself, and an empty text still yields a digest.
    std::string input;
    for (const auto& t : texts) input += t + "\n";
    const auto result = test::runPython(
        "import sys, hashlib\n"
        "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
        "    print(hashlib.sha1(line).hexdigest())\n",
        {}, input);
    // A failed script yields no or too few digests, and the caller's size check then stops the
    // test.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> digests;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) digests.push_back(line);
    return digests;
}

// Only protocol, host and port are set; everything else keeps its default, which describe() shows
// as the VEXIL:v0 format and an empty RateLimits().
DestinationConfig network(Protocol protocol, const std::string& host, std::uint16_t port)
{
    DestinationConfig d;
    d.target.protocol = protocol;
    d.target.host = host;
    d.target.port = port;
    return d;
}

}  // namespace

TEST(DestinationConfig, EnumerationTexts)
{
    // Protocol names match regardless of case, and "ssl" in any case also means TLS.
    for (const char* text : {"tls", "Ssl", "TLS", "ssl"}) EXPECT_EQ(protocolFromString(text), Protocol::TLS) << text;
    EXPECT_EQ(protocolFromString("tls_auth"), Protocol::TLS_AUTH);
    EXPECT_EQ(protocolFromString("Tcp"), Protocol::TCP);
    EXPECT_EQ(protocolFromString("udp"), Protocol::UDP);
    // No trimming: a trailing space makes the text unknown, and the message repeats the input
    // verbatim, so an empty input leaves nothing after the colon.
    EXPECT_EQ(outOfRange([] { protocolFromString("udp "); }), "Protocol Unknown: udp ");
    EXPECT_EQ(outOfRange([] { protocolFromString(""); }), "Protocol Unknown: ");

    EXPECT_EQ(verificationModeFromString("strict"), VerificationMode::STRICT);
    EXPECT_EQ(verificationModeFromString("Any"), VerificationMode::ANY);
    EXPECT_EQ(outOfRange([] { verificationModeFromString(""); }), "VerificationMode Unknown: ");

    // A Protocol cast from 7 prints as UDP and a VerificationMode cast from 5 as STRICT, so the
    // printers return a name for such values instead of throwing.
    EXPECT_EQ(protocolToString(static_cast<Protocol>(7)), "UDP");
    EXPECT_EQ(protocolToString(Protocol::TLS_AUTH), "TLS_AUTH");
    EXPECT_EQ(verificationModeToString(static_cast<VerificationMode>(5)), "STRICT");
    EXPECT_EQ(verificationModeToString(VerificationMode::ANY), "ANY");
}

TEST(DestinationConfig, DescriptionTexts)
{
    DestinationConfig plain;
    // Defaults give an empty host and port 0, hence "Network::0", then the default format and no
    // rate limits.
    EXPECT_EQ(plain.describe(), "Network::0:UDP:VEXIL:v0:RateLimits()");

    DestinationConfig udp = network(Protocol::UDP, "10.0.0.5", 514);
    EXPECT_EQ(udp.describe(), "Network:10.0.0.5:514:UDP:VEXIL:v0:RateLimits()");

    DestinationConfig tls = network(Protocol::TLS, "10.0.0.7", 6162);
    tls.target.verificationMode = VerificationMode::STRICT;
    tls.outputFormat.type = OutputFormatType::SYSLOG;
    tls.outputFormat.syslogFacility = 16;
    // Fields in order enabled, limit, notify enabled, notify frequency, as the EPS text shows:
    // limit:500, notifyEnabled:1, notifyMsgFrequency:10.
    tls.rateLimits = {true, 500, true, 10};
    // describeTarget is describe without the RateLimits part; TLS shows its verification mode, and
    // the syslog format adds the facility with its name, 16 printing as Local0.
    EXPECT_EQ(tls.describeTarget(), "Network:10.0.0.7:6162:TLS:STRICT:SYSLOG::facility:16(Local0)");
    EXPECT_EQ(tls.describe(), "Network:10.0.0.7:6162:TLS:STRICT:SYSLOG::facility:16(Local0):"
                              "RateLimits(EPS(limit:500,notifyEnabled:1,notifyMsgFrequency:10))");

    DestinationConfig auth = network(Protocol::TLS_AUTH, "collector", 6163);
    auth.target.authKey = "secret-key";
    auth.target.verificationMode = VerificationMode::STRICT;
    // For TLS_AUTH neither the key nor the STRICT mode appears, so neither can change an
    // identifier hashed from this text.
    EXPECT_EQ(auth.describeTarget(), "Network:collector:6163:TLS_AUTH:VEXIL:v0");

    DestinationConfig file;
    file.kind = DestinationConfig::fileKind;
    file.file.path = "/var/log/vexil/audit.log";
    file.target.host = "ignored";
    // A file destination shows only its path; the host left on target is ignored.
    EXPECT_EQ(file.describe(), "File:/var/log/vexil/audit.log:VEXIL:v0:RateLimits()");
}

TEST(DestinationConfig, IdentifiersAreSha1OfTheDescriptions)
{
    DestinationConfig tls = network(Protocol::TLS, "10.0.0.7", 6162);
    tls.outputFormat.type = OutputFormatType::CEF;
    tls.outputFormat.product = "Audit";
    tls.rateLimits.enabled = true;
    DestinationConfig file;
    file.kind = DestinationConfig::fileKind;
    file.file.path = "C:\\Logs\\audit.log";
    const std::vector<DestinationConfig> records = {DestinationConfig(), tls, file};

    std::vector<std::string> texts;
    for (const auto& r : records) {
        texts.push_back(r.describeTarget());
        texts.push_back(r.describe());
    }
    const auto digests = pythonSha1(texts);
    ASSERT_EQ(digests.size(), texts.size());
    // Texts alternate target and full description, so record i has its target digest at 2i and its
    // configuration digest at 2i+1; the cache file is named after the target digest.
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].targetId(), digests[2 * i]) << texts[2 * i];
        EXPECT_EQ(records[i].configId(), digests[2 * i + 1]) << texts[2 * i + 1];
        EXPECT_EQ(records[i].cacheFileName(), digests[2 * i] + ".cache");
    }
}

TEST(DestinationConfig, WhatChangesWhichIdentifier)
{
    const DestinationConfig base = network(Protocol::TLS_AUTH, "10.0.0.9", 6163);

    DestinationConfig limited = base;
    limited.rateLimits.enabled = true;
    EXPECT_NE(limited.configId(), base.configId());
    EXPECT_EQ(limited.targetId(), base.targetId());

    DestinationConfig otherKey = base;
    // The key is not in the description, so configId stays the same.
    otherKey.target.authKey = "another key";
    EXPECT_EQ(otherKey.configId(), base.configId());

    DestinationConfig otherFormat = base;
    // The output format is part of the target text, so it moves targetId too, and with it the
    // cache file name.
    otherFormat.outputFormat.type = OutputFormatType::JSON;
    EXPECT_NE(otherFormat.targetId(), base.targetId());

    DestinationConfig file;
    file.kind = DestinationConfig::fileKind;
    file.file.path = "/tmp/out.log";
    // File naming, time zone and size limit are outside the description, so configId is unchanged.
    DestinationConfig rotated = file;
    rotated.file.stampFileNames = false;
    rotated.file.useUtc = true;
    rotated.file.maxFileSizeMiB = 10;
    EXPECT_EQ(rotated.configId(), file.configId());
}
