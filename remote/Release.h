#pragma once
// One release offered for upgrade: what the manager's answer says of it, and what its signed meta file says.
//
// The meta file is an INI text signed the way common/SignedText.h describes; its keys PRODUCT_NAME,
// PRODUCT_NAME_STATIC, EXECUTABLE_NAME, VERSION and BUILD_DATE are required, SHA256 and SHA512 (the installer's
// digests, either case) and SIZE (the installer's size in bytes: the bound of its download) optional.

#include "common/Version.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace Vexil {

class RsaPublicKey;

class Release {
public:
    // The code of a meta file does not verify with the key (as opposed to a verified text that is refused).
    class SignatureError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    std::string productName;
    // Upper case when read from a meta file.
    std::string staticName;
    Version version{0, 0, 0, ""};
    bool payloadValid = false;
    std::string statusMessage;
    std::string buildDate;
    // The installer's file name: a plain name, no folder.
    std::string executableName;
    // Digest number (1 SHA256, 2 SHA512) -> lower-case hex. From the answer, or in a manifest the meta file's own.
    std::map<int, std::string> metaHashes;
    // The installer's digests as the meta file signs them, in lower case.
    std::map<int, std::string> payloadHashes;
    // The installer's size as the meta file signs it; 0 when it gives none. A download stops there.
    std::uint64_t payloadSize = 0;
    // Names in the store: the meta file, and the file whose digests match payloadHashes (empty until found).
    std::filesystem::path metaFilePath;
    std::filesystem::path payloadPath;

    // Reads "version", "staticName" and "metaHash" of the answer's "data.release". Members of "metaHash" that are
    // no digest name, or whose value is not a hex digest of that kind, are left out. Throws the property tree's
    // missing-path error, or std::runtime_error "Invalid Version:<text>".
    void fromAnswer(const boost::property_tree::ptree& answer);

    // A release from a meta file whose code verifies with the key. Throws SignatureError when the code does not
    // verify, std::runtime_error (the property tree's errors included) when text follows the code line, a required
    // key is missing, the version is malformed, a digest is no hex digest of its kind, the size is not a number from
    // 1 to 4 GiB - 1 or the executable name is not a plain file name.
    static std::shared_ptr<Release> fromSignedText(const std::string& text, const RsaPublicKey& key);

    // Static name followed by the version text.
    std::string uniqueIdentifier() const;
    // Several lines for the log.
    std::string describe() const;
};

}  // namespace Vexil
