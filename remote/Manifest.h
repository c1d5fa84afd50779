#pragma once
// The releases present in a store: every signed meta file ("*.txt") of the store, each with the file whose
// digests match the ones the meta file signs. Made for one check, after a download.

#include "remote/HashStore.h"
#include "remote/Release.h"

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

    std::vector<std::shared_ptr<Release>> getReleases();

private:
    std::string releaseKeyPem_;
    std::vector<std::shared_ptr<Release>> releases_;
    std::mutex lock_;
};

}  // namespace Vexil
