#include "common/CommonFunctions.h"
#include "common/tests/FailingRandom.h"
#include "testing/support/TestSupport.h"

#include <boost/uuid/entropy_error.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

using namespace Vexil;
using Vexil::test::LogCapture;
using Vexil::test::runPython;

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string hexOf(const std::string& bytes)
{
    return bytesToHex(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// Texts that exercise the digests: empty, ASCII, multi-byte UTF-8, a zero byte inside, block boundaries.
std::vector<std::string> digestInputs()
{
    return {"", "a", "abc", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", std::string("x\0y", 3),
            std::string(55, 'q'), std::string(64, 'r'), std::string(4096, 's'), std::string(10001, '\xff')};
}

}  // namespace

TEST(CommonFunctions, DigestsAgreeWithPython)
{
    std::string input;
    for (const auto& text : digestInputs()) input += hexOf(text) + "\n";
    auto py = runPython(R"(
import hashlib, sys
for line in sys.stdin.read().split('\n')[:-1]:
    b = bytes.fromhex(line)
    print(hashlib.sha1(b).hexdigest(), hashlib.sha256(b).hexdigest(), hashlib.sha512(b).hexdigest(),
          hashlib.sha3_512(b).hexdigest())
)",
                        {}, input);
    ASSERT_EQ(py.exitCode, 0) << py.err;
    auto expected = lines(py.out);
    auto inputs = digestInputs();
    ASSERT_EQ(expected.size(), inputs.size());

    Vexil::test::TempDir dir;
    for (size_t i = 0; i < inputs.size(); ++i) {
        DigestResult sha3 = sha3_512Hex(inputs[i]);
        ASSERT_TRUE(sha3.ok);
        EXPECT_EQ(sha1Hex(inputs[i]) + " " + sha256Hex(inputs[i]) + " " + sha512Hex(inputs[i]) + " " + sha3.hex,
                  expected[i])
            << "input " << i;

        std::string path = dir.file("f" + std::to_string(i));
        Vexil::test::writeFile(path, inputs[i]);
        EXPECT_EQ(sha512OfFile(path), sha512Hex(inputs[i])) << "file " << i;
    }
}

TEST(CommonFunctions, UnreadableFileHasNoDigest)
{
    Vexil::test::TempDir dir;
    LogCapture capture;
    std::string missing = dir.file("missing.bin");
    EXPECT_EQ(sha512OfFile(missing), "");
    EXPECT_TRUE(capture.contains("Cannot open to compute SHA512 \"" + missing + "\"", "---", "debug")) << capture.all();
    // A folder opens but cannot be read: no digest of "nothing read".
    EXPECT_EQ(sha512OfFile(dir.path()), "");
}

TEST(CommonFunctions, HexHelpers)
{
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(hexToBytes("00fFa5", bytes));
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0x00, 0xff, 0xa5}));
    EXPECT_EQ(bytesToHex(bytes), "00ffa5");
    EXPECT_EQ(bytesToUpperHex(bytes.data(), bytes.size()), "00FFA5");
    for (const char* bad : {"0", "0g", "0 ", "-1", "0x"}) {
        std::vector<unsigned char> untouched{7};
        EXPECT_FALSE(hexToBytes(bad, untouched)) << bad;
        EXPECT_EQ(untouched, std::vector<unsigned char>{7}) << bad;
    }
}

TEST(CommonFunctions, Base64AgreesWithPython)
{
    std::vector<std::string> inputs = {"", "QQ==", "QUI=", "QUJD", "AP8A/w==", "+/+/", "R3LDvMOfZQ==",
                                       "AAAAAAAAAAAAAAAAAAAAAAAA"};
    std::string input;
    for (const auto& text : inputs) input += text + "\n";
    auto py = runPython("import base64, sys\n"
                        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                        "    print(base64.b64decode(line, validate=True).hex())\n",
                        {}, input);
    ASSERT_EQ(py.exitCode, 0) << py.err;
    auto expected = lines(py.out);
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(hexOf(base64Decode(inputs[i])), expected[i]) << inputs[i];

    // An '=' anywhere reads as 'A' and costs one byte at the end; stored values written that way stay readable.
    EXPECT_EQ(base64Decode("QU=D"), std::string("A@", 2));
    EXPECT_EQ(base64Decode("===="), "");

    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {{"QUJ", "invalid multbyte/wide char conversion"},
               {"QU J", "attempt to decode a value not in base64 char set"},
               {"QUJD\nQUJ", "attempt to decode a value not in base64 char set"},
               {"QU-_", "attempt to decode a value not in base64 char set"}};
    for (const auto& b : bad) {
        try {
            base64Decode(b.text);
            ADD_FAILURE() << "no error for " << b.text;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), b.message) << b.text;
        }
    }
}

TEST(CommonFunctions, WildcardTranslation)
{
    EXPECT_EQ(wildcardToRegex("*", 0), "^.*$");
    EXPECT_EQ(wildcardToRegex("*", 1), "^.*.*.*$");
    EXPECT_EQ(wildcardToRegex("sa", 1), "^.*sa.*$");
    EXPECT_EQ(wildcardToRegex("data[1].trc", 0), "^data\\[1\\]\\.trc$");
    EXPECT_EQ(wildcardToRegex("$()+./[]\\^{}|?", 0), "^\\$\\(\\)\\+\\.\\/\\[\\]\\\\\\^\\{\\}\\|.$");
    EXPECT_EQ(toNarrowString(wwildcardToRegex(toWideString("d\xC3\xA9j\xC3\xA0?*.x"), 1)),
              "^.*d\xC3\xA9j\xC3\xA0..*\\.x.*$");
}

// Matching agrees with Python's fnmatchcase wherever brackets (character classes there, literals here) are absent.
TEST(CommonFunctions, WildmatchAgreesWithFnmatch)
{
    struct Case {
        std::string pattern, text;
    };
    std::vector<Case> cases = {
        {"user?", "user1"},       {"user?", "user12"},      {"user?", "USER1"},         {"*", ""},
        {"", ""},                 {"", "x"},                {"a*b", "ab"},              {"a*b", "a\nb"},
        {"a.b", "a.b"},           {"a.b", "axb"},           {"a+b", "aab"},             {"a+b", "a+b"},
        {"(x)|y", "(x)|y"},       {"(x)|y", "y"},           {"^a$", "^a$"},             {"x{2}", "xx"},
        {"x{2}", "x{2}"},         {"c:\\temp\\*", "c:\\temp\\a.trc"}, {"/var/*.log", "/var/x.log"},
        {"sa", "xsay"},           {"?", "\xC3\xA9"},        {"?", "\xF0\x9F\x98\x80"},  {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9"},
        {"*\xE6\x97\xA5", "\xE6\x97\xA5"}, {"**a", "ba"},   {"a?c*", "abcdef"},         {"a?c*", "ac"},
    };
    std::string input;
    for (const auto& c : cases) input += hexOf(c.pattern) + " " + hexOf(c.text) + "\n";
    auto py = runPython(R"(
import fnmatch, sys
for line in sys.stdin.read().split('\n')[:-1]:
    p, t = (bytes.fromhex(x).decode('utf-8') for x in line.split(' '))
    print(int(fnmatch.fnmatchcase(t, p)), int(fnmatch.fnmatchcase(t, '*' + p + '*')))
)",
                        {}, input);
    ASSERT_EQ(py.exitCode, 0) << py.err;
    auto expected = lines(py.out);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        std::string got = std::to_string(wildmatch(wildcardToRegex(c.pattern, 0), c.text)) + " " +
                          std::to_string(wildmatch(wildcardToRegex(c.pattern, 1), c.text));
        EXPECT_EQ(got, expected[i]) << "pattern '" << c.pattern << "' text '" << c.text << "'";
        std::u16string wp = toWideString(c.pattern), wt = toWideString(c.text);
        std::string wide = std::to_string(wwildmatch(wwildcardToRegex(wp, 0), wt)) + " " +
                           std::to_string(wwildmatch(wwildcardToRegex(wp, 1), wt));
        EXPECT_EQ(wide, expected[i]) << "wide pattern '" << c.pattern << "' text '" << c.text << "'";
    }
    // Brackets are literal here.
    EXPECT_TRUE(wildmatch(wildcardToRegex("data[1].trc", 0), "data[1].trc"));
    EXPECT_FALSE(wildmatch(wildcardToRegex("data[1].trc", 0), "data1.trc"));
    // Case is ignored only when asked.
    EXPECT_FALSE(wildmatch(wildcardToRegex("user?", 0), "USER1"));
    EXPECT_TRUE(wildmatch(wildcardToRegex("user?", 0), "USER1", true));
    EXPECT_TRUE(wwildmatch(wwildcardToRegex(u"sys*", 0), u"SYSADMIN", true));
    EXPECT_FALSE(wwildmatch(wwildcardToRegex(u"sys*", 0), u"SYSADMIN"));
}

TEST(CommonFunctions, FormatByteSize)
{
    struct Case {
        double bytes;
        const char* text;
    } cases[] = {{0, "0B"},           {0.5, "<1B"},        {1, "1B"},          {1023, "1023B"},
                 {1023.9, "1024B"},   {1024, "1kB"},       {1536, "1.5kB"},    {1048576, "1MB"},
                 {123456789, "117.7MB"}, {1099511627776.0, "1TB"}, {1125899906842624.0, "1PB"},
                 {1180591620717411303424.0, "1ZB"}, {1.2089258196146292e24, "1024ZB"}, {-5, "-5B"}};
    for (const auto& c : cases) EXPECT_EQ(formatByteSize(c.bytes), c.text) << c.bytes;
}

TEST(CommonFunctions, Escaping)
{
    EXPECT_EQ(htmlEscape("<a href=\"x\">50% & 'b'</a>"),
              "&lt;a href=&quot;x&quot;&gt;50&#37; &amp; 'b'&lt;/a&gt;");
    EXPECT_EQ(xmlEscape("it's <&>"), "it&#39;s &lt;&amp;&gt;");
    EXPECT_EQ(htmlEscape("caf\xC3\xA9", true), "caf\xC3\xA9");
}

TEST(CommonFunctions, UtfConversion)
{
    EXPECT_EQ(toWideString("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"), u"a\u00e9\u65e5\U0001F600");
    EXPECT_EQ(toWideString("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
    EXPECT_EQ(toWideString("a\xFF" "b"), u"ab");
    EXPECT_EQ(toWideString("ab\xE6\x97"), u"ab");  // incomplete sequence at the end
    EXPECT_EQ(toNarrowString(u"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");

    std::u16string loneLow = u"a";
    loneLow += char16_t(0xDC00);
    loneLow += u"b";
    EXPECT_EQ(toNarrowString(loneLow), "ab");
    std::u16string highAtEnd = u"ab";
    highAtEnd += char16_t(0xD800);
    EXPECT_EQ(toNarrowString(highAtEnd), "ab");
    for (const std::string& text : digestInputs()) {
        if (text.find('\xff') == std::string::npos) {
            EXPECT_EQ(toNarrowString(toWideString(text)), text);
        }
    }
}

TEST(CommonFunctions, RandomTexts)
{
    std::string guid = generateGuid();
    ASSERT_EQ(guid.size(), 36u);
    for (size_t i = 0; i < guid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(guid[i], '-');
        } else {
            EXPECT_NE(std::string("0123456789abcdef").find(guid[i]), std::string::npos) << guid;
        }
    }
    EXPECT_EQ(guid[14], '4');
    EXPECT_NE(std::string("89ab").find(guid[19]), std::string::npos) << guid;
    EXPECT_NE(generateGuid(), guid);

    std::string hex = genRandHexString(16);
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
    EXPECT_NE(genRandHexString(16), hex);
    EXPECT_EQ(genRandHexString(0), "");

    LogCapture capture;
    EXPECT_EQ(genRandHexString(size_t(1) << 31), "");
    EXPECT_TRUE(capture.contains("Positive overflow: Casting size_t to int. ", "---")) << capture.all();

    EXPECT_EQ(getDigestNames(), (std::map<int, std::string>{{1, "SHA256"}, {2, "SHA512"}}));
    EXPECT_EQ(&getDigestNames(), &getDigestNames());
}

TEST(CommonFunctions, FailedGeneratorIsAnError)
{
    LogCapture capture;
    {
        Vexil::test::FailingRandom failing;
        EXPECT_EQ(genRandHexString(32), "");
        EXPECT_THROW(generateGuid(), boost::uuids::entropy_error);
    }
    EXPECT_TRUE(capture.contains("genRandHexString: Error generating random bytes. Error code: ", "---", "debug"))
        << capture.all();
    EXPECT_EQ(genRandHexString(4).size(), 8u);
}

TEST(CommonFunctions, TextToIntFollowsTheStandardConversion)
{
    const std::pair<const char*, int> good[] = {{"42", 42},   {" 1434", 1434}, {"1434x", 1434}, {"-7", -7},
                                                {"+8", 8},    {"\t 5,", 5},    {"2147483647", 2147483647}};
    for (const auto& [text, number] : good) EXPECT_EQ(textToInt(text), number) << text;

    for (const char* text : {"", "x1", " ", "-", ","}) {
        try {
            textToInt(text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid stoi argument");
        }
    }
    for (const char* text : {"2147483648", "-2147483649", "99999999999999999999999"}) {
        try {
            textToInt(text);
            ADD_FAILURE() << text;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoi argument out of range");
        }
    }
}
