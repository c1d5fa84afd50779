/*
 * Keeps the signed releases found in a store, on top of a copy of a HashStore. refresh rebuilds
 * the digest records, parses each ".txt" file as signed release text with the release key, and
 * matches its payload hashes against the records through verifyPayload; the result replaces
 * releases_ under lock_. stagePayload then copies a verified payload into a private folder while
 * hashing it, and checks the copy against the signed digests before its path is handed out.
 */
#include "remote/Manifest.h"

#include "common/Logging.h"
#include "common/RsaPublicKey.h"
#include "remote/FileSystemStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

VEXIL_FILE_LOGGER()

namespace Vexil {

Manifest::Manifest(const HashStore& store, std::string releaseKeyPem)
    : HashStore(store), releaseKeyPem_(std::move(releaseKeyPem))
{
}

Manifest::~Manifest() = default;

void Manifest::refresh()
{
    VLOG(Severity::trace, "Manifest") << "Refreshing manifest";
    std::vector<std::shared_ptr<Release>> fresh;
    try {
        update();
        // Built inside the try: a key that does not parse leaves the release list empty, as does a
        // failing update.
        const RsaPublicKey key(releaseKeyPem_);
        for (const std::string& name : list()) {
            // Only ".txt" names are taken as meta files; every other file is a possible payload,
            // found through its digests.
            if (std::filesystem::path(name).extension() != ".txt") continue;
            try {
                VLOG(Severity::trace, "Manifest") << "Metafile: " << name;
                auto release = Release::fromSignedText(read(name), key);
                release->metaFilePath = name;
                release->metaHashes = getHashes(name);
                verifyPayload(*release);
                VLOG(Severity::trace, "Manifest") << release->describe();
                fresh.push_back(std::move(release));
            } catch (const std::exception& e) {
                VLOG(Severity::warning, "Manifest") << "Error/invalid metafile, ignoring: " << name;
                VLOG(Severity::debug, "Manifest") << name << ": " << e.what();
            }
        }
    } catch (const std::exception& e) {
        VLOG(Severity::warning, "Manifest") << "Failed to update manifest: " << e.what();
    }
    // The list is built without the lock and swapped in under it, so findRelease and getReleases
    // wait only for the swap.
    std::lock_guard<std::mutex> guard(lock_);
    releases_.swap(fresh);
}

std::shared_ptr<Release> Manifest::findRelease(const std::string& staticName, const Version& version)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& release : releases_) {
        if (release->staticName == staticName && release->version == version) return release;
    }
    throw std::runtime_error("Release Not Found");
}

std::vector<std::shared_ptr<Release>> Manifest::getReleases()
{
    std::lock_guard<std::mutex> guard(lock_);
    return releases_;
}

void Manifest::verifyPayload(Release& release)
{
    release.payloadValid = false;
    release.payloadPath.clear();
    if (release.payloadHashes.empty()) {
        release.statusMessage = "No hash found for payload verification";
        return;
    }
    std::string candidate;
    bool found = false;
    bool missing = false;
    // Every signed hash must be recorded and all must name the same file: with digest 1 naming
    // "a.exe" and digest 2 naming "b.exe" the release is refused.
    for (const auto& entry : release.payloadHashes) {
        if (!hasHash(entry.second)) {
            missing = true;
            continue;
        }
        const std::string name = pathOf(entry.second);
        if (!found) {
            candidate = name;
            found = true;
        } else if (name != candidate) {
            release.statusMessage = "Hash inconsistency for binary for release";
            return;
        }
    }
    if (missing) {
        // Some hashes found but not all means the file differs from what was signed; none found
        // means no such file.
        release.statusMessage = found ? "Hash verification of payLoad failed" : "Executable not found for release";
        return;
    }
    release.payloadValid = true;
    release.payloadPath = candidate;
}

}  // namespace Vexil

namespace Vexil {

std::filesystem::path Manifest::stagePayload(Release& release, const std::filesystem::path& folder)
{
    if (!release.payloadValid || release.payloadPath.empty() || release.payloadHashes.empty())
        throw std::runtime_error("No verified payload for release " + release.uniqueIdentifier());
    FileSystemStore staging(folder);
    staging.createRoot();
    const std::filesystem::path copy = staging.fullPath(release.executableName);
    // Removing an old copy and creating with O_EXCL and O_NOFOLLOW keeps an existing file or link
    // at that name from being written through.
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("Cannot replace " + copy.string());
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) throw std::runtime_error("Cannot create " + copy.string());
    std::uint32_t mask = 0;
    // One mask bit per signed digest: digest numbers 1 and 2 give mask 3.
    for (const auto& entry : release.payloadHashes) mask |= 1u << (entry.first - 1);
    std::map<int, std::string> digests;
    bool written = false;
    try {
        digests = digestFile(release.payloadPath.string(), mask, fd);
        // fsync before close, so the digests compared below describe bytes that reached the disk.
        written = ::fsync(fd) == 0;
    } catch (...) {
        ::close(fd);
        ::unlink(copy.c_str());
        throw;
    }
    written = ::close(fd) == 0 && written;
    bool matches = written;
    // A signed digest missing from the computed map reads as an empty string and so never matches.
    for (const auto& [digest, hash] : release.payloadHashes) matches = matches && digests[digest] == normalHash(hash);
    if (!matches) {
        ::unlink(copy.c_str());
        // A failed write is reported as such, not as a mismatch, and leaves payloadValid as it
        // was.
        if (!written) throw std::runtime_error("Cannot write " + copy.string());
        release.payloadValid = false;
        release.statusMessage = "Hash verification of payLoad failed";
        throw std::runtime_error(release.statusMessage + ": " + release.payloadPath.string());
    }
    return copy;
}

}  // namespace Vexil
