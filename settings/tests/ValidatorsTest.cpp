/*
 * Feeds each validator a table of values and compares the message it produces with the expected
 * text, where an empty message means the value is accepted. The tables cover numeric ranges,
 * disjunctions, tokens, regexes, hashes, GUIDs, event source ids, authentication keys, host lists,
 * registry paths, password hashes and file system paths. Log captures confirm that key validators
 * log failures without showing the rejected secret. Path cases run against a test system root that
 * holds a C:\Windows directory with a win.ini file.
 */
#include "common/AES256CipherAuth.h"
#include "common/Encryption.h"
#include "settings/AuthKeyValidator.h"
#include "settings/CriticalityValidators.h"
#include "settings/DisjunctionValidator.h"
#include "settings/EmptyValidator.h"
#include "settings/EventSourceIdTextValidator.h"
#include "settings/EventSourceIdTypeValidator.h"
#include "settings/GUIDValidator.h"
#include "settings/HexHashValidator.h"
#include "settings/HostValidatorList.h"
#include "settings/NoValidator.h"
#include "settings/NonEmptyValidator.h"
#include "settings/NumberValidator.h"
#include "settings/PasswordAuthStringValidator.h"
#include "settings/PathValidator.h"
#include "settings/QOMAuthKeyValidator.h"
#include "settings/RegexMatchValidator.h"
#include "settings/RegistryPathValidator.h"
#include "settings/TokensValidator.h"
#include "testing/support/TestSupport.h"
#include "common/PasswordAuth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

using namespace Vexil;

namespace {

// The wording includes the double spaces around x exactly as the number validators produce it.
const std::string bounds01 = "Number not in bounds. The valid range is:0 <=  x  <= 1";

// Returns the validator's failure message, or an empty string when the value passes, as every
// table below relies on.
std::string check(Validatable& validator, const std::string& value)
{
    return test::validationMessage(validator, value);
}

struct Case {
    std::string value;
    std::string message;
};

// Each failure names the value that produced it.
void checkAll(Validatable& validator, const std::vector<Case>& cases)
{
    for (const auto& c : cases) EXPECT_EQ(check(validator, c.value), c.message) << "value '" << c.value << "'";
}

}  // namespace

TEST(Validators, ExceptionIsNotARuntimeError)
{
    // The inner handler must not match; reaching the outer std::exception handler shows the type
    // still derives from std::exception and keeps its message.
    try {
        try {
            throw ValidationException("bad value");
        } catch (const std::runtime_error&) {
            FAIL() << "caught as runtime_error";
        }
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "bad value");
    }
}

TEST(Validators, Numbers)
{
    // Range 0 to 1: one leading sign is allowed, but surrounding blanks, an empty value, a lone
    // sign or a double sign are not numbers.
    NumberValidator<0, 1, 1> flag;
    checkAll(flag, {{"0", ""}, {"1", ""}, {"+1", ""}, {"-0", ""}, {"2", bounds01}, {"-1", bounds01},
                    {" 1", "Value is not a number"}, {"1 ", "Value is not a number"}, {"", "Value is not a number"},
                    {"yes", "Value is not a number"}, {"+", "Value is not a number"}, {"--1", "Value is not a number"}});

    const std::string portBounds = "Number not in bounds. The valid range is:1 <=  x  <= 65535";
    // Bounds come from the constructor here. Text up to 4294967295 parses and then fails the range
    // check, while 4294967296 and longer do not fit 32 bits and are reported as not a number.
    NumberValidator<0, 0, 0> port(1, 65535);
    checkAll(port, {{"65535", ""}, {"1", ""}, {"65536", portBounds}, {"0", portBounds},
                    {"4294967295", portBounds}, {"4294967296", "Value is not a number"},
                    {"99999999999999999999", "Value is not a number"}});

    // With no bounds, a negative value passes: validateNumber returns -5 as 4294967291, which is
    // 2^32 - 5.
    NumberValidator<0, 0, 0> any;
    checkAll(any, {{"-5", ""}, {"4294967295", ""}, {"5a", "Value is not a number"}});
    any.setValue("-5");
    EXPECT_EQ(any.validateNumber(), 4294967291u);
    // An unsigned value is stored as its decimal text.
    any.setValue(4294967295u);
    EXPECT_EQ(any.getValue(), "4294967295");

    // As the messages show, the ranges are LEEF 1 to 10, syslog 0 to 7, Vexil 0 to 4 and CEF 0 to
    // 10.
    LEEFCriticalityValidator leef;
    checkAll(leef, {{"1", ""}, {"10", ""}, {"0", "Number not in bounds. The valid range is:1 <=  x  <= 10"}});
    SyslogCriticalityValidator syslog;
    checkAll(syslog, {{"7", ""}, {"8", "Number not in bounds. The valid range is:0 <=  x  <= 7"}});
    VexilCriticalityValidator vexil;
    checkAll(vexil, {{"4", ""}, {"5", "Number not in bounds. The valid range is:0 <=  x  <= 4"}});
    CEFCriticalityValidator cef;
    checkAll(cef, {{"10", ""}, {"11", "Number not in bounds. The valid range is:0 <=  x  <= 10"}});
}

TEST(Validators, FlagOrEmpty)
{
    // A value passes if either validator passes; when both fail, the number validator's message is
    // the one returned, as "7" and "x" show.
    DisjunctionValidator<NumberValidator<0, 1, 1>, EmptyValidator> v;
    checkAll(v, {{"", ""}, {"0", ""}, {"1", ""}, {"7", bounds01}, {"x", "Value is not a number"}});
    // Validating the stored value without an argument must not throw.
    v.setValue(1u);
    EXPECT_NO_THROW(v.validate());
}

TEST(Validators, SimpleRules)
{
    NonEmptyValidator nonEmpty;
    // A single space counts as non-empty for both validators.
    checkAll(nonEmpty, {{" ", ""}, {"", "Cannot Be Empty."}});
    EmptyValidator empty;
    checkAll(empty, {{"", ""}, {" ", "Must Be Empty."}});
    NoValidator none;
    checkAll(none, {{"anything", ""}, {"", ""}});

    // Tokens match whole and case-sensitively; the message quotes the value and ends with a space.
    TokensValidator tokens({"ANY", "STRICT"});
    checkAll(tokens, {{"ANY", ""}, {"STRICT", ""}, {"any", "Invalid token:'any' "},
                      {"STRICTX", "Invalid token:'STRICTX' "}, {"", "Invalid token:'' "}});
}

TEST(Validators, RegexMatchIsWholeValue)
{
    // The whole value must match, so text before or after the pattern fails; validate(results)
    // fills in the whole match plus two groups, which makes three entries.
    RegexMatchValidator v("(\\d+)-(\\w+)");
    checkAll(v, {{"12-ab", ""}, {"x12-ab", "No match to re: (\\d+)-(\\w+)"}, {"12-ab ", "No match to re: (\\d+)-(\\w+)"}});
    v.setValue("34-cd");
    boost::smatch results;
    v.validate(results);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].str(), "cd");
}

TEST(Validators, HexHash)
{
    // 64 hex digits of either case pass. With 63 digits the length is reported; a 64-character
    // value with a non-hex character gets the character message.
    const std::string key(64, 'a');
    HexHashValidator v;
    checkAll(v, {{key, ""},
                 {std::string(32, 'F') + std::string(32, '0'), ""},
                 {key.substr(1), "HexHashValidator::validate: Invalid hash length: " + key.substr(1)},
                 {"g" + key.substr(1), "HexHashValidator::validate: non hex characters are not permitted: g" + key.substr(1)}});
}

TEST(Validators, Guid)
{
    // Replacing index 8 turns the first dash into 'x'. Braces are optional on each side
    // independently, and lower case passes.
    const std::string guid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    std::string dashless = guid;
    dashless[8] = 'x';
    GUIDValidator v;
    checkAll(v, {{guid, ""},
                 {"6f9619ff-8b86-d011-b42d-00c04fc964ff", ""},
                 {"{" + guid + "}", ""},
                 {"{" + guid, ""},
                 {guid + "}", ""},
                 {dashless, "Invalid GUID/UUID"},
                 {guid.substr(1), "Invalid GUID/UUID"},
                 {"{" + guid.substr(1) + "}", "Invalid GUID/UUID"},
                 {"6F9619FG-8B86-D011-B42D-00C04FC964FF", "Invalid GUID/UUID"},
                 {"", "Invalid GUID/UUID"}});
}

TEST(Validators, EventSourceId)
{
    // 0 and 2 pass while 3 and -1 fail; an empty or non-numeric value gets its own not-a-number
    // message.
    EventSourceIdTypeValidator type;
    checkAll(type, {{"0", ""}, {"2", ""}, {"-0", ""}, {"3", "Invalid Event Source ID Type"},
                    {"-1", "Invalid Event Source ID Type"}, {"", "Event Source ID Type is not a number"},
                    {"one", "Event Source ID Type is not a number"}});

    // The captured log wording differs from the returned message: the logged too-long line begins
    // "Text is too long".
    test::LogCapture log;
    EventSourceIdTextValidator text;
    // The limit is 128 characters; a space, a backslash or '[' is rejected.
    checkAll(text, {{"", ""},
                    {"App/Log_1:*", ""},
                    {"a-b,c&d~e!f@g%h.i?j+(k)^$", ""},
                    {std::string(128, 'x'), ""},
                    {"Source 1", "Invalid character in Event Source Id text: Source 1"},
                    {"a\\b", "Invalid character in Event Source Id text: a\\b"},
                    {"a[b", "Invalid character in Event Source Id text: a[b"},
                    {std::string(129, 'x'),
                     "Event Source Id Text is too long (more than 128 characters): " + std::string(129, 'x')}});
    EXPECT_TRUE(log.contains("EventSourceIdTextValidator: Invalid character in Event Source Id text: Source 1", "---",
                             "error"));
    EXPECT_TRUE(log.contains("EventSourceIdTextValidator: Text is too long (more than 128 characters): ", "---", "error"));
}

TEST(Validators, ManagerAuthKeyNeverShowsTheKey)
{
    // The rejected key is shown only as asterisks.
    const std::string characterMessage =
        "QOMAuthKeyValidator: Invalid key : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : ********";
    const std::string lengthMessage = "QOMAuthKeyValidator: Invalid key : Apikey must be 8-4096 characters long";
    test::LogCapture log;
    QOMAuthKeyValidator v;
    checkAll(v, {{"abcdefgh", ""},
                 {"A1~!@$%\\^*()_+=`-", ""},
                 {std::string(4096, 'k'), ""},
                 {"abcdefg", lengthMessage},
                 {std::string(4097, 'k'), lengthMessage},
                 {"secret key", characterMessage}});
    // '&' and a tab are rejected too, although the message does not list them.
    for (const char* bad : {"[", "]", "{", "}", "#", "|", ",", ".", "?", ":", "'", "\"", "/", ";", "&", "\t"})
        EXPECT_EQ(check(v, std::string("password") + bad), characterMessage) << bad;
    EXPECT_TRUE(log.contains(lengthMessage, "---", "error"));
    // The rejected key must never reach the log.
    EXPECT_EQ(log.all().find("secret key"), std::string::npos);
}

TEST(Validators, HostLists)
{
    // The cases show this list splits on commas, trims blanks and rejects an empty list or any
    // empty segment, including a trailing one.
    HostValidatorList rejecting(false, ",", true);
    checkAll(rejecting, {{"", "Empty IP/Hostname list"},
                         {"10.0.0.1, host2", ""},
                         {"10.0.0.1,,", "Empty or null IP/Hostname:  "},
                         {"10.0.0.1,", "Empty or null IP/Hostname:  "},
                         {"a , ,b", "Empty or null IP/Hostname:  "},
                         {"good,-bad,also bad*", "Invalid first character in segment at index 0"}});
    // Either ',' or ';' separates hosts here, and an empty list passes.
    HostValidatorList accepting(false, ",;", false);
    checkAll(accepting, {{"", ""}, {"a;b,c", ""}});

    // Blanks are trimmed but empty segments are kept, so "a, b,,c" gives four hosts.
    accepting.setValue("a, b,,c");
    EXPECT_EQ(accepting.getHosts(), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(Validators, RegistryPaths)
{
    // The root key must be spelled out in full, in upper case and at the very start; an
    // abbreviation, lower case or a leading backslash is rejected.
    const std::string rootMessage = "Registry Path contains invalid root key: ";
    RegistryPathValidator v;
    // longPath is 11 + 245 = 256 characters; its first 255 pass and 257 fail.
    const std::string longPath = "HKEY_USERS\\" + std::string(245, 'k');
    checkAll(v, {{"", ""},
                 {"HKEY_LOCAL_MACHINE\\SOFTWARE\\X", ""},
                 {"HKEY_USERS", ""},
                 {"HKEY_CURRENT_CONFIG\\", ""},
                 {"HKLM\\SOFTWARE\\X", rootMessage + "HKLM\\SOFTWARE\\X"},
                 {"hkey_local_machine\\SOFTWARE", rootMessage + "hkey_local_machine\\SOFTWARE"},
                 {"\\HKEY_USERS", rootMessage + "\\HKEY_USERS"},
                 {longPath.substr(0, 255), ""},
                 {longPath + "k", "Registry Path is too long (more than 255 characters): " + longPath + "k"}});
}

TEST(Validators, DestinationAuthKeyChecksTheClearText)
{
    // Both keys are 64 hex digits.
    const std::string workingKey = std::string(32, 'A') + std::string(32, '7');
    const std::string transportKey = std::string(64, 'c');
    const std::string lengthMessage = "AuthKeyValidator: Invalid key : Authkey must be 8-4096 characters long";
    const std::string characterMessage =
        "AuthKeyValidator: Invalid authkey : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : ********";

    // The clear text is encrypted under the working key; serialize gives the form a stored setting
    // would hold.
    const AES256CipherAuth underWorkingKey("Good\\Key_123", workingKey, false);
    ASSERT_TRUE(underWorkingKey.isValid());
    const AES256CipherAuth shortUnderWorkingKey("short", workingKey, false);
    const std::string spacedUnderTransport = aes256Encrypt("has a blank", transportKey, "");
    const std::string goodUnderTransport = aes256Encrypt("Transported!", transportKey, "");

    test::LogCapture log;
    // Encrypted values are decrypted with the working or transport key before the length and
    // character rules run, so an encrypted short key gets the length message and one with blanks
    // gets the character message.
    AuthKeyValidator v(workingKey, transportKey, "");
    checkAll(v, {{"abcdefgh", ""},
                 {"back\\slash", ""},
                 {"abcdefg", lengthMessage},
                 {"with space", characterMessage},
                 {underWorkingKey.serialize(), ""},
                 {shortUnderWorkingKey.serialize(), lengthMessage},
                 {goodUnderTransport, ""},
                 {spacedUnderTransport, characterMessage},
                 {"", lengthMessage}});
    EXPECT_TRUE(log.contains(lengthMessage, "---", "error"));
    EXPECT_EQ(log.all().find("with space"), std::string::npos);

    // The same stored text under another working key is no longer readable; its hex form is then the key itself.
    AuthKeyValidator otherKey(std::string(64, 'B'), transportKey, "");
    // Both pass, even the one whose clear text is too short, because the decryption under the
    // other key fails.
    EXPECT_EQ(check(otherKey, underWorkingKey.serialize()), "");
    EXPECT_EQ(check(otherKey, shortUnderWorkingKey.serialize()), "");
}

TEST(Validators, StoredPasswordHash)
{
    // A freshly made hash in its stored form must pass.
    const std::string stored = PasswordAuth("console password").toString();
    ASSERT_FALSE(stored.empty());
    const std::string message = "PasswordAuthStringValidator::validate: Invalid password auth string: ";

    // The same layout under the second algorithm: index, salt, hash, iterations.
    const auto& second = PasswordAuth::algorithms().at(1);
    const std::string other = "1" + std::string(4 * second.saltLength, 'a') + "186A0";
    PasswordAuth readable;
    readable.SetFromString(other);
    ASSERT_TRUE(readable.isSet());

    PasswordAuthStringValidator v;
    // Although PasswordAuth itself accepts the hand-built text, the validator rejects it and masks
    // the value.
    checkAll(v, {{stored, ""}, {"", message}, {other, message + "********"}, {"not a hash", message + "********"}});
}

TEST(Validators, Paths)
{
    // Directories made under hostDir()/drives/C appear as drive C: to the path checks below.
    test::SystemRoot root("PATHHOST");
    std::filesystem::create_directories(root.hostDir() + "/drives/C/Windows");
    test::writeFile(root.hostDir() + "/drives/C/Windows/win.ini", "[fonts]\n");

    // Only absoluteness is checked here: drive-relative, UNC and POSIX-style paths pass, and an
    // empty path is refused.
    PathValidator directoryNoCheck("", 1, false);
    checkAll(directoryNoCheck, {{"", "No path is specified : "},
                                {"relative\\dir", "relative\\dir is not absolute, only absolute paths are supported"},
                                {"C:\\anything", ""},
                                {"C:folder", ""},
                                {"\\\\server\\share", ""},
                                {"/var/lib", ""}});

    // With the defaults the path names a file. An empty path passes, and the file may be new or
    // may already exist. Its parent must exist and be a directory, and ".." inside the path
    // resolves case-insensitively. A trailing separator or a final ".." leaves no file name, and
    // an unreachable share returns the system's error text.
    PathValidator file;
    checkAll(file, {{"", ""},
                    {"C:\\Windows", "Invalid path, path is a directory:C:\\Windows"},
                    {"C:\\NoSuchDir\\a.log", "Invalid path, parent directory for file does not exist:C:\\NoSuchDir\\a.log"},
                    {"C:\\Windows\\win.ini\\a.log",
                     "Invalid path, parent directory for file does not exist:C:\\Windows\\win.ini\\a.log"},
                    {"C:\\Windows\\new.log", ""},
                    {"C:\\Windows\\win.ini", ""},
                    {"c:/windows/../Windows/new.log", ""},
                    {"C:\\Windows\\", "Path does not include a file name:C:\\Windows\\"},
                    {"C:\\Windows\\..", "Path does not include a file name:C:\\Windows\\.."},
                    {"a.log", "a.log is not absolute, only absolute paths are supported"},
                    {"\\\\other\\share\\a.log", "Failed validating path: \\\\other\\share\\a.log :The network path was not found."}});

    // The cases show this form requires an existing directory: a trailing backslash or a drive
    // root passes, and a file is refused.
    PathValidator existingDirectory("", 0, true);
    checkAll(existingDirectory, {{"", ""},
                                 {"C:\\Windows", ""},
                                 {"C:\\Windows\\", ""},
                                 {"C:\\", ""},
                                 {"C:\\Missing", "Directory path does not exist:C:\\Missing"},
                                 {"C:\\Windows\\win.ini", "Invalid path, path is a file:C:\\Windows\\win.ini"}});
}
