/*
 * Forwards each Store operation to the wrapped store and adds a table of file digests, so a file
 * can be found by the hash of its content. update lists the store, hashes each file through
 * digestFile and builds a fresh record set that replaces records_ only when all files were read.
 * hasHash, getHashes and pathOf then search that set by hash or by name, lower-casing an asked
 * hash with normalHash first.
 */
#include "remote/HashStore.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <vector>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

// One recorded digest: its hex text, its digest number and the store name of the file.
struct HashRecord {
    std::string hash;
    int digest;
    std::string name;
};

// Tags of the three indexes: hashes are unique, digest numbers and names may repeat.
struct ByHash {};
struct ByDigest {};
struct ByName {};

namespace mi = boost::multi_index;

using RecordSet = mi::multi_index_container<
    HashRecord,
    mi::indexed_by<mi::ordered_unique<mi::tag<ByHash>, mi::member<HashRecord, std::string, &HashRecord::hash>>,
                   mi::ordered_non_unique<mi::tag<ByDigest>, mi::member<HashRecord, int, &HashRecord::digest>>,
                   mi::ordered_non_unique<mi::tag<ByName>, mi::member<HashRecord, std::string, &HashRecord::name>>>>;

}  // namespace

// Kept behind a pointer, so the header need not include the container.
struct HashStore::Records {
    RecordSet set;
};

HashStore::HashStore(Store& store, std::uint32_t mask)
    : store_(store), mask_(mask), records_(std::make_unique<Records>())
{
}

// The copy shares the wrapped store by reference and gets its own copy of the records.
HashStore::HashStore(const HashStore& other)
    : Store(), store_(other.store_), mask_(other.mask_), records_(std::make_unique<Records>(*other.records_))
{
}

HashStore::~HashStore() = default;

bool HashStore::exists(const std::string& name)
{
    return store_.exists(name);
}

std::string HashStore::read(const std::string& name)
{
    return store_.read(name);
}

std::vector<std::string> HashStore::list()
{
    return store_.list();
}

void HashStore::remove(const std::string& name)
{
    store_.remove(name);
}

std::filesystem::path HashStore::fullPath(const std::string& name)
{
    return store_.fullPath(name);
}

std::map<int, std::string> HashStore::digestFile(const std::string& name, std::uint32_t mask, int copyTo)
{
    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    std::vector<std::pair<int, Context>> contexts;
    for (const auto& [digest, algorithm] : {std::pair{1, EVP_sha256()}, std::pair{2, EVP_sha512()}}) {
        // Digest n uses mask bit n-1: mask 2 enables SHA-512 (digest 2) alone, mask 3 both.
        if (!(mask & (1u << (digest - 1)))) continue;
        Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1)
            throw std::runtime_error("Digest not available");
        contexts.emplace_back(digest, std::move(context));
    }
    // Each piece goes to every context and then to the copy descriptor, so the file is read once.
    store_.readPieces(name, [&](const char* data, std::size_t size) {
        for (auto& [digest, context] : contexts) {
            if (EVP_DigestUpdate(context.get(), data, size) != 1) throw std::runtime_error("Digest failed");
        }
        // Loops until the whole piece is written; a zero-byte write throws instead of looping.
        for (std::size_t written = 0; copyTo >= 0 && written < size;) {
            const ssize_t n = ::write(copyTo, data + written, size - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("Error writing the copy of " + name);
            written += static_cast<std::size_t>(n);
        }
    });
    std::map<int, std::string> digests;
    for (auto& [digest, context] : contexts) {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context.get(), bytes, &length) != 1) throw std::runtime_error("Digest failed");
        // EVP_DigestFinal_ex reports the length: 32 bytes for SHA-256, 64 for SHA-512.
        digests[digest] = bytesToHex(std::vector<unsigned char>(bytes, bytes + length));
    }
    return digests;
}

void HashStore::update()
{
    VLOG(Severity::debug, "HashStore") << "Updating...";
    // Built aside and moved in at the end, so an exception from the store or a digest leaves the
    // old records in place.
    auto fresh = std::make_unique<Records>();
    for (const std::string& name : store_.list()) {
        VLOG(Severity::trace, "HashStore") << "Path: " << name;
        for (const auto& [digest, hash] : digestFile(name, mask_)) {
            // The hash index is unique: a second file with the same content is not inserted, so
            // the file listed first keeps the hash.
            fresh->set.insert({hash, digest, name});
            VLOG(Severity::trace, "HashStore") << (digest == 1 ? "\tSHA256: " : "\tSHA512: ") << hash;
        }
    }
    records_ = std::move(fresh);
}

std::string HashStore::normalHash(std::string hash)
{
    // Only A to F change; other characters stay, so a text that is no hex simply finds nothing.
    for (char& c : hash)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return hash;
}

bool HashStore::hasHash(const std::string& hash) const
{
    const auto& byHash = records_->set.get<ByHash>();
    return byHash.find(normalHash(hash)) != byHash.end();
}

std::map<int, std::string> HashStore::getHashes(const std::string& name) const
{
    std::map<int, std::string> hashes;
    const auto range = records_->set.get<ByName>().equal_range(name);
    for (auto it = range.first; it != range.second; ++it) hashes.emplace(it->digest, it->hash);
    return hashes;
}

std::string HashStore::pathOf(const std::string& hash) const
{
    const auto& byHash = records_->set.get<ByHash>();
    const auto found = byHash.find(normalHash(hash));
    if (found == byHash.end()) throw std::runtime_error("Hash Not Found");
    return found->name;
}

}  // namespace Vexil
