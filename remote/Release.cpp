/*
 * Builds Release values from two sources: the manager's release answer, which fromAnswer copies
 * into an existing Release, and a signed INI meta file, which fromSignedText verifies with the
 * given key before reading it into a new Release. Both keep a digest only when it is hex text of
 * the length its kind needs. Both turn a version text that Version cannot hold into
 * std::runtime_error. uniqueIdentifier and describe only format members that are already set.
 */
#include "remote/Release.h"

#include "common/CommonFunctions.h"
#include "common/RsaPublicKey.h"
#include "common/SignedText.h"
#include "remote/ChunkFile.h"
#include "remote/FileSystemStore.h"
#include "remote/HashStore.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace Vexil {

namespace pt = boost::property_tree;

namespace {

Version parseVersion(const std::string& text)
{
    // Only bad_lexical_cast is turned into runtime_error here; any other exception from the
    // Version constructor passes through as it is.
    try {
        return Version(text);
    } catch (const boost::bad_lexical_cast&) {
        // A number past 64 bits is as malformed as any other.
        throw std::runtime_error("Invalid Version:" + text);
    }
}

// Hashes name files on the manager ("/download/<hash>") and in the store: only hex digests of the right length.
bool isDigestText(int digest, const std::string& hash)
{
    // Digest 1 needs 64 hex characters and any other digest number needs 128. For example, a
    // 64-character hex text is accepted for digest 1 but refused for digest 2. Both cases of hex
    // letters pass this check.
    const std::size_t length = digest == 1 ? 64 : 128;
    return hash.size() == length && hash.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Keys of a signed text are read at the top level; their names may hold dots.
std::string required(const pt::ptree& tree, const std::string& key)
{
    // The '\0' separator makes the whole key one path element, so "A.B" is looked up as a key
    // named A.B rather than B under A. A missing key throws the tree's missing-path error.
    return tree.get<std::string>(pt::ptree::path_type(key, '\0'));
}

}  // namespace

void Release::fromAnswer(const pt::ptree& answer)
{
    // All three values are read, and the version is parsed, before any member is assigned. A
    // missing key or a malformed version therefore leaves the object as it was.
    const std::string versionText = answer.get<std::string>("version");
    const std::string name = answer.get<std::string>("staticName");
    const pt::ptree& hashes = answer.get_child("metaHash");
    version = parseVersion(versionText);
    staticName = name;
    // Each known digest name is matched against every member of metaHash. emplace leaves an entry
    // that is already present, so for a repeated member the first valid value wins.
    for (const auto& [digest, digestName] : getDigestNames()) {
        for (const auto& member : hashes) {
            if (member.first != digestName) continue;
            const std::string hash = member.second.get_value<std::string>();
            if (isDigestText(digest, hash)) metaHashes.emplace(digest, hash);
        }
    }
}

std::shared_ptr<Release> Release::fromSignedText(const std::string& text, const RsaPublicKey& key)
{
    std::string plain = text;
    // Carriage returns are removed first, so text with CRLF and text with LF line ends give the
    // same body to verify and the same INI keys.
    plain.erase(std::remove(plain.begin(), plain.end(), '\r'), plain.end());
    pt::ptree tree;
    std::istringstream in(plain);
    pt::read_ini(in, tree);

    std::string body, code;
    splitSignedText(plain, body, code, &tree);
    try {
        // Fields are taken from the tree only after the code verifies. A runtime_error from the
        // verification becomes SignatureError, so callers can tell a bad signature apart from a
        // verified file with bad fields.
        verifyCode(body, code, key);
    } catch (const std::runtime_error& e) {
        throw SignatureError(e.what());
    }

    auto release = std::make_shared<Release>();
    release->productName = required(tree, "PRODUCT_NAME");
    release->staticName = required(tree, "PRODUCT_NAME_STATIC");
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    std::transform(release->staticName.begin(), release->staticName.end(), release->staticName.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    release->executableName = required(tree, "EXECUTABLE_NAME");
    release->version = parseVersion(required(tree, "VERSION"));
    release->buildDate = required(tree, "BUILD_DATE");
    const std::string& executable = release->executableName;
    // The name must pass both isSafeName and the absence of any slash or backslash, so it stays a
    // plain file name with no folder part.
    if (!FileSystemStore::isSafeName(executable) || executable.find_first_of("\\/") != std::string::npos) {
        throw std::runtime_error("Invalid EXECUTABLE_NAME: " + executable);
    }
    // An absent digest key is skipped, but a present and malformed one throws rather than being
    // dropped.
    for (const auto& [digest, digestName] : getDigestNames()) {
        const auto value = tree.get_optional<std::string>(pt::ptree::path_type(digestName, '\0'));
        if (!value) continue;
        if (!isDigestText(digest, *value)) throw std::runtime_error("Invalid " + digestName + ": " + *value);
        // Compared with the store's own digests, which are lower case.
        release->payloadHashes[digest] = HashStore::normalHash(*value);
    }
    if (const auto size = tree.get_optional<std::string>(pt::ptree::path_type("SIZE", '\0'))) {
        // At most 10 digits keeps stoull within 64 bits; any other text becomes 0 and is refused
        // through that 0. For example, "4096" gives 4096, while "", "12a", "0" and anything above
        // ChunkFile::DefaultMaxSize throw.
        const bool digits = !size->empty() && size->size() <= 10 && size->find_first_not_of("0123456789") == std::string::npos;
        release->payloadSize = digits ? std::stoull(*size) : 0;
        if (release->payloadSize == 0 || release->payloadSize > ChunkFile::DefaultMaxSize)
            throw std::runtime_error("Invalid SIZE: " + *size);
    }
    return release;
}

std::string Release::uniqueIdentifier() const
{
    // Plain concatenation with no separator between the static name and the version text.
    return staticName + version.toString();
}

std::string Release::describe() const
{
    std::ostringstream out;
    out << "Product Name:" << productName << "\n"
        << "Static Name:" << staticName << "\n"
        << "PayLoad Valid: " << (payloadValid ? 1 : 0) << "\n"
        << "PayLoad Path: \"" << payloadPath.string() << "\"\n"
        << "Status Msg:" << statusMessage << "\n"
        << "Version: " << version.toString() << "\n"
        << "Orig ExecName: " << executableName << "\n"
        << "Unique Identifier: " << uniqueIdentifier() << "\n"
        << "BuildDate: " << buildDate << "\n"
        << "metaHash: \n";
    // Only the digest values are listed, in digest-number order, one tab-indented line each.
    for (const auto& entry : metaHashes) out << "\t" << entry.second << "\n";
    out << "payLoadHash: \n";
    for (const auto& entry : payloadHashes) out << "\t" << entry.second << "\n";
    return out.str();
}

}  // namespace Vexil
