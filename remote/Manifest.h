#pragma once
// The releases present in a store: every signed meta file ("*.txt") of the store, each with the file whose
// digests match the ones the meta file signs. Made for one check, after a download.

#include "remote/HashStore.h"
#include "remote/Release.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexil {

class Manifest : public HashStore {
public:
    // The base copied from the hash store; meta files are accepted only when they verify with the PEM public key
    // (the release-signing key of the settings).
    Manifest(const HashStore& store, std::string releaseKeyPem);
    ~Manifest() override;

    // Re-reads the store's digests and meta files. Meta files that fail are logged and left out; never throws.
    void refresh();
    // The first release with that static name (exact) and version. Throws std::runtime_error "Release Not Found".
    std::shared_ptr<Release> findRelease(const std::string& staticName, const Version& version);
    // Sets payloadValid, statusMessage and payloadPath from the store's digests. Never throws.
    void verifyPayload(Release& release);
    // What is started must be what was verified, and the store's file may change after any check of it: copies
    // the verified payload into the folder (created, or kept when it is the agent's own with mode 0700) as the
    // release's executable name (mode 0700), checks the copy's digests (computed while copying) against every
    // digest the meta file signs, and returns the copy's path, to be started from there. On a mismatch the copy is
    // removed, payloadValid cleared and statusMessage "Hash verification of payLoad failed" set; any failure
    // throws std::runtime_error (filesystem_error for the folder).
    std::filesystem::path stagePayload(Release& release, const std::filesystem::path& folder);

    std::vector<std::shared_ptr<Release>> getReleases();

private:
    std::string releaseKeyPem_;
    std::vector<std::shared_ptr<Release>> releases_;
    std::mutex lock_;
};

}  // namespace Vexil
