#pragma once
// A store that knows the digests of its files, so that a file can be found by its content: a decorator over any
// store. Digest numbers are those of getDigestNames(): 1 SHA-256, 2 SHA-512.

#include "remote/Store.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Vexil {

class HashStore : public Store {
public:
    // Mask bits: which digests update() records.
    static constexpr std::uint32_t MaskSHA256 = 1;
    static constexpr std::uint32_t MaskSHA512 = 2;

    // Over a store (not owned; it must outlive this one), no records yet. The upgrade check records SHA-512 only.
    explicit HashStore(Store& store, std::uint32_t mask = MaskSHA512);
    // Same store and mask, a copy of the records.
    HashStore(const HashStore& other);
    HashStore& operator=(const HashStore&) = delete;
    ~HashStore() override;

    bool exists(const std::string& name) override;
    std::string read(const std::string& name) override;
    std::vector<std::string> list() override;
    void remove(const std::string& name) override;
    std::filesystem::path fullPath(const std::string& name) override;

    // Reads every file of the store and records its digests; a file whose digest is already recorded (same content
    // as a file listed before it) gets none. Files are read in pieces: a file of any size costs no more memory
    // than a block. An error of the store leaves the old records and reaches the caller.
    void update();
    // The digests of the mask (digest number -> lower-case hex) of a file of the store, read in pieces; with a
    // descriptor, the same bytes are written there too (a copy whose digests are known without reading it again).
    // Throws the store's errors, or std::runtime_error when the copy cannot be written.
    std::map<int, std::string> digestFile(const std::string& name, std::uint32_t mask, int copyTo = -1);
    // Hashes compare without regard to case.
    bool hasHash(const std::string& hash) const;
    // Digest number -> hash text of the name's records; empty when none.
    std::map<int, std::string> getHashes(const std::string& name) const;
    // The name of the file with that hash. Throws std::runtime_error "Hash Not Found".
    std::string pathOf(const std::string& hash) const;
    std::uint32_t getMask() const { return mask_; }

    // A hex digest as the records hold it: lower case.
    static std::string normalHash(std::string hash);

private:
    struct Records;

    Store& store_;
    std::uint32_t mask_;
    std::unique_ptr<Records> records_;
};

}  // namespace Vexil
