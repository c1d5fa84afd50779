#include "remote/HashStore.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <stdexcept>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

struct HashRecord {
    std::string hash;
    int digest;
    std::string name;
};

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

struct HashStore::Records {
    RecordSet set;
};

HashStore::HashStore(Store& store, std::uint32_t mask)
    : store_(store), mask_(mask), records_(std::make_unique<Records>())
{
}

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

void HashStore::update()
{
    VLOG(Severity::debug, "HashStore") << "Updating...";
    auto fresh = std::make_unique<Records>();
    for (const std::string& name : store_.list()) {
        const std::string content = store_.read(name);
        VLOG(Severity::trace, "HashStore") << "Path: " << name;
        if (mask_ & MaskSHA256) {
            const std::string hash = sha256Hex(content);
            fresh->set.insert({hash, 1, name});
            VLOG(Severity::trace, "HashStore") << "\tSHA256: " << hash;
        }
        if (mask_ & MaskSHA512) {
            const std::string hash = sha512Hex(content);
            fresh->set.insert({hash, 2, name});
            VLOG(Severity::trace, "HashStore") << "\tSHA512: " << hash;
        }
    }
    records_ = std::move(fresh);
}

bool HashStore::hasHash(const std::string& hash) const
{
    const auto& byHash = records_->set.get<ByHash>();
    return byHash.find(hash) != byHash.end();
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
    const auto found = byHash.find(hash);
    if (found == byHash.end()) throw std::runtime_error("Hash Not Found");
    return found->name;
}

}  // namespace Vexil
