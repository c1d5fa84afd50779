#include "installer/StagedValues.h"

#include "installer/ClusterResources.h"
#include "installer/LibraryKey.h"
#include "installer/LibraryState.h"

#include "common/LegacyDecrypt.h"
#include "common/platform/RegistryStore.h"
#include "common/platform/WideText.h"
#include "settings/ObjectiveValue.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t maxSecret = 511;
constexpr std::size_t maxKeyText = 511;
constexpr std::size_t maxValueText = 2047;
constexpr std::size_t maxObjective = 15140;
// An objective in any of its encrypted forms is at most about twice its plain length.
constexpr std::size_t maxObjectiveArgument = 4 * maxObjective;
constexpr std::size_t sessionPasswordBuffer = 256;

// Field widths of a staged objective, terminator not counted.
constexpr std::size_t leadingWidth = 13596;
constexpr std::size_t databaseWidth = 255;
constexpr std::size_t loginWidth = 515;
constexpr std::size_t trailingWidth = 513;

// A field of the staged record; false (logged) when it is wider than the record's room: a cut token would be
// another database, login or filter.
bool fieldFits(const char* name, const std::string& field, std::size_t width)
{
    if (field.size() <= width) return true;
    installLog().write("ERROR: AddObjective: %s longer than %zu characters", name, width);
    return false;
}

// The digits at the start of the text, as the C library's conversion reads them (saturating).
std::uint32_t leadingNumber(const std::string& text)
{
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffULL) return 0xffffffffU;
    }
    return static_cast<std::uint32_t>(value);
}

void seedWebPorts(const StagedValue& value)
{
    LibraryState& state = libraryState();
    if (!state.NodeWebPortMap.empty() || value.name.compare(0, 7, "WebPort") != 0) return;
    if (IsClusterCount() > 0) {
        if (state.clusterNodes.empty()) state.clusterNodes = EnumClusterNodes();
        for (const std::string& node : state.clusterNodes) state.NodeWebPortMap.emplace(upperCase(node), value.number);
    } else {
        const std::string local = upperCase(localComputerName());
        installLog().write("LOCALHOST:%s", local.c_str());
        state.NodeWebPortMap[local] = value.number;
    }
}

// Each "\\"-separated key name of a staged value's subkey is one the registry keeps, and none reads as a step to
// the key itself or its parent ("." or ".."), which a path would take out of the product key (an empty subkey is
// the product key itself).
bool keyNamesFit(const std::string& subkey)
{
    if (subkey.empty()) return true;
    for (std::size_t start = 0; start <= subkey.size();) {
        std::size_t end = subkey.find('\\', start);
        if (end == std::string::npos) end = subkey.size();
        const std::string part = subkey.substr(start, end - start);
        const std::size_t units = Vexil::toWide(part).size();
        if (units == 0 || units > Vexil::RegistryStore::maxKeyNameLength || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool isHexText(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// An objective of the program's export: hex text encrypted under the installation key, whose encrypted form the
// installer gave as the session secret. False for any other text.
bool exportedObjective(const std::string& text, std::string& objective)
{
    std::string installationKey;
    if (!isHexText(text) || !sessionInstallationKey(installationKey)) return false;
    // Taken whole (the argument bounds it), so that a longer objective is seen and refused.
    const bool decrypted = decryptUnderInstallationKey(installationKey, text, objective, maxObjectiveArgument);
    wipe(installationKey);
    return decrypted;
}

// The objective in clear from any of its forms; empty when it does not decode.
std::string decodeObjective(const std::string& text, bool plainText)
{
    LibraryState& state = libraryState();
    const Vexil::ObjectiveKey key = libraryKeyParts();
    std::string objective;
    if (text.size() >= 9 && text.compare(0, 9, "ENCRYPTED") == 0) {
        installLog().write("--AddObjective() is NOT _IsPlaintext");
        installLog().write("--AddObjective() obejctive is encrypted using OpenSSL encryption technique.");
        if (Vexil::decryptObjectiveValue(text, objective, key)) {
            installLog().write("--AddObjective() Decryption is done with openSSL");
        } else {
            installLog().write("--AddObjective() is not right OpenSSL encrypted objective");
            objective.clear();
        }
    } else if (plainText) {
        installLog().write("--AddObjective() is _IsPlaintext");
        objective = text;
    } else if (exportedObjective(text, objective)) {
        installLog().write("--AddObjective() is NOT _IsPlaintext");
        installLog().write("--AddObjective() Decryption is done with the Installation Key");
    } else {
        installLog().write("--AddObjective() is NOT _IsPlaintext");
        const auto* block = reinterpret_cast<const unsigned char*>(key.block.data());
        std::string sessionPassword;
        VexilSupport::MyEncryptText(block, key.block.size(), state.sessionSecret, sessionPassword,
                                    sessionPasswordBuffer);
        VexilSupport::MyEncryptText(reinterpret_cast<const unsigned char*>(sessionPassword.data()),
                                    sessionPassword.size(), text, objective, maxObjective + 1);
        if (objective.compare(0, 7, "ENCODED") == 0) {
            installLog().write("--AddObjective() is V5 Audit Policy");
            state.v5AuditPolicy = true;
            const std::string inner = objective.substr(7);
            wipe(objective);
            VexilSupport::MyEncryptText(block, key.block.size(), inner, objective, maxObjective + 1);
        } else {
            installLog().write("--AddObjective() is V4 Audit Policy");
            state.v5AuditPolicy = false;
        }
        wipe(sessionPassword);
    }
    if (objective.size() > maxObjective) {
        installLog().write("ERROR: AddObjective: objective longer than %zu characters", maxObjective);
        wipe(objective);
    }
    return objective;
}

}  // namespace

namespace VexilSupport {

bool MyEncryptText(const unsigned char* password, std::size_t length, const std::string& base64, std::string& out,
                   std::size_t outSize)
{
    installLog().write("--VexilSupport::MyEncryptText()");
    installLog().write("A cryptographic provider has been acquired.");
    out.clear();
    if (!password || length == 0) {
        installLog().write("No password provided");
        return false;
    }
    installLog().write("A hash object has been created.");
    installLog().write("The password has been added to the hash.");
    installLog().write("An encryption key is derived from the password hash.");
    // One byte of the buffer stays for the terminator.
    std::vector<unsigned char> buffer(outSize > 0 ? outSize - 1 : 0, 0);
    const bool decrypted = !buffer.empty() && Vexil::legacyDecrypt(password, length, base64, buffer);
    if (decrypted) {
        const auto end = std::find(buffer.begin(), buffer.end(), 0);
        out.assign(buffer.begin(), end);
    } else {
        installLog().write("Error: Invalid input VexilPass, Audit Policies will not be added! GetLastError:%lu",
                           Vexil::NTE_BAD_DATA);
    }
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return decrypted;
}

}  // namespace VexilSupport

std::uint32_t SessionPassword(const char* secret)
{
    installLog().write("--SessionPassword()");
    LibraryState& state = libraryState();
    // Whatever this call refuses, the secret of an earlier call is not kept in its place.
    wipe(state.sessionSecret);
    if (!secret) {
        installLog().write("ERROR: SessionPassword: no text given");
        return 87;
    }
    const std::size_t length = strnlen(secret, maxSecret + 1);
    // A secret cut short is another secret: none is kept.
    if (length > maxSecret) {
        installLog().write("ERROR: SessionPassword: secret longer than %zu characters", maxSecret);
        return 80;
    }
    state.sessionSecret.assign(secret, length);
    return 0;
}

int AddValue(const char* subkey, std::int32_t type, const char* name, const char* text)
{
    installLog().write("--AddValue()");
    if (type != 1 && type != 4) {
        installLog().write("ERROR: Invalid value type");
        return 0;
    }
    StagedValue value;
    if (!subkey || !name) {
        installLog().write("ERROR: Invalid Key/Name pair, rejecting");
        return 0;
    }
    if (!textArgument("AddValue", "key", subkey, maxKeyText, value.subkey) ||
        !textArgument("AddValue", "value name", name, maxKeyText, value.name) ||
        (text && !textArgument("AddValue", "value", text, maxValueText, value.text)))
        return 0;
    // Below the product key the path must fit whole: a cut one names another key.
    if (stagedValueKey("", value.subkey).size() > maxValueKey) {
        installLog().write("ERROR: AddValue: key longer than %zu characters below the product key", maxValueKey);
        return 0;
    }
    // Refused here rather than skipped (or stored changed) when the installation writes them: every key name a
    // name the registry keeps, names and texts as given.
    if (!plainText(value.subkey) || !plainText(value.name) || !utf8Text(value.text) || !keyNamesFit(value.subkey)) {
        installLog().write("ERROR: AddValue: refused: no UTF-8 text, a control character in a name, or a key name "
                           "empty, \".\", \"..\" or longer than %zu characters",
                           Vexil::RegistryStore::maxKeyNameLength);
        return 0;
    }
    value.type = type;
    if (type == 4) {
        value.number = leadingNumber(value.text);
        value.text.clear();
    }
    seedWebPorts(value);
    for (const auto& [host, port] : libraryState().NodeWebPortMap)
        installLog().write("Host %s : Max WebPort %u", host.c_str(), port);
    libraryState().stagedValues.push_back(std::move(value));
    return 1;
}

int AddObjective(const char* text, std::uint32_t plainTextFlag)
{
    installLog().write("--AddObjective()");
    std::string argument;
    if (!textArgument("AddObjective", "objective", text, maxObjectiveArgument, argument)) return 0;
    std::string objective = decodeObjective(argument, plainTextFlag != 0);
    wipe(argument);

    std::vector<std::string> tokens;
    std::size_t start = 0;
    std::size_t tabs = 0;
    for (std::size_t i = 0; i <= objective.size() && tokens.size() < 15; ++i) {
        if (i == objective.size() || objective[i] == '\t') {
            if (i < objective.size()) ++tabs;
            tokens.push_back(objective.substr(start, i - start));
            start = i + 1;
        }
    }
    wipe(objective);
    if (tabs < 6) {
        for (std::string& token : tokens) wipe(token);
        installLog().write("--AddObjective: Not enough parameters in audit policy");
        return 0;
    }
    tokens.resize(15);
    StagedObjective staged;
    for (int i = 0; i <= 5; ++i) staged.leading += tokens[i] + "\t";
    staged.allDatabases = sameText(tokens[6], "(all)");
    staged.database = "\t" + tokens[7];
    staged.login = "\t" + tokens[8] + "\t" + tokens[9] + "\t" + tokens[10];
    for (int i = 11; i <= 14; ++i) staged.trailing += "\t" + tokens[i];
    for (std::string& token : tokens) wipe(token);
    if (!fieldFits("leading tokens", staged.leading, leadingWidth) ||
        !fieldFits("database", staged.database, databaseWidth) || !fieldFits("login", staged.login, loginWidth) ||
        !fieldFits("trailing tokens", staged.trailing, trailingWidth))
        return 0;  // the record's destructor wipes the login
    libraryState().stagedObjectives.push_back(std::move(staged));
    return 1;
}
