/*
 * Keeps certificates as <id>.pem files, with optional private keys beside them as <id>.key, in one
 * folder per store; named keys are kept as <name>.key in a separate keys folder. Every store name,
 * id and container name is checked against a narrow character set before a path is built from it,
 * so no name can carry a slash. Reads go through readFile, which refuses symbolic links, files
 * that are not regular and files over a mebibyte. Writes go through writeFileAside, with mode 0600
 * for keys and 0644 for certificates.
 */
#include "common/platform/CertificateFolderStore.h"

#include "common/CommonFunctions.h"
#include "common/platform/PlatformRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Vexil {

namespace {

// Far above any certificate or key; a bigger file is not one of ours.
constexpr off_t maximumFileSize = 1 << 20;

bool isPlainDirectory(const std::string& path)
{
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link to a directory is not accepted as a
    // directory.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> readFile(const std::string& path)
{
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    int error = EINVAL;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (S_ISREG(st.st_mode) && st.st_size > maximumFileSize) {
        error = EFBIG;
    } else if (S_ISREG(st.st_mode)) {
        error = EIO;
        // The buffer is sized from fstat: a file that shrinks before the read ends gives EIO and
        // no text, and one that grows is read only up to the size fstat gave.
        std::string content(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done == content.size()) text = std::move(content);
    }
    ::close(fd);
    // errno is set after close, so close cannot change the reason reported.
    if (!text) errno = error;
    return text;
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

CertificateFolderStore::CertificateFolderStore()
    : CertificateFolderStore(PlatformRoot::hostDirectory("") + "/certificates", PlatformRoot::hostDirectory("") + "/machinekeys")
{
}

CertificateFolderStore::CertificateFolderStore(std::string certificatesFolder, std::string keysFolder)
    : certificatesFolder_(std::move(certificatesFolder)), keysFolder_(std::move(keysFolder))
{
}

bool CertificateFolderStore::isStoreName(const std::string& store)
{
    // One to 32 ASCII letters and digits, so the name is always a single path component.
    return !store.empty() && store.size() <= 32 && std::all_of(store.begin(), store.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

bool CertificateFolderStore::isId(const std::string& id)
{
    return id.size() == 40 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool CertificateFolderStore::isContainerName(const std::string& name)
{
    // Up to 64 characters. The leading-dot rule keeps out "." and "..", and only letters, digits,
    // space, hyphen, underscore and dot are allowed.
    if (name.empty() || name.size() > 64 || name.front() == '.' || name.front() == ' ') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
               c == '_' || c == '.';
    });
}

std::string CertificateFolderStore::storeFolder(const std::string& store) const
{
    std::string name = store;
    // Store names are upper-cased, so "My" and "MY" open the same folder, "MY".
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return certificatesFolder_ + "/" + name;
}

bool CertificateFolderStore::open(const std::string& store) const
{
    if (!isStoreName(store)) return false;
    const std::string folder = storeFolder(store);
    // Testing for a directory after creating it refuses a symbolic link standing where the folder
    // should be.
    return PlatformRoot::makePrivateDirectory(folder) && isPlainDirectory(folder);
}

std::vector<CertificateFolderStore::Entry> CertificateFolderStore::list(const std::string& store) const
{
    std::vector<Entry> entries;
    if (!isStoreName(store)) return entries;
    const std::string folder = storeFolder(store);
    if (!isPlainDirectory(folder)) return entries;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return entries;
    std::vector<std::string> ids;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        // Only <id>.pem names with a valid id count; key files and anything else in the folder are
        // passed over.
        if (!endsWith(name, ".pem")) continue;
        const std::string id = name.substr(0, name.size() - 4);
        if (isId(id)) ids.push_back(id);
    }
    ::closedir(dir);
    // readdir returns names in no set order, so sorting keeps the listing stable.
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
        // A certificate that cannot be read is left out of the list without an error.
        if (auto text = readFile(folder + "/" + id + ".pem")) entries.push_back({id, std::move(*text)});
    }
    return entries;
}

std::optional<std::string> CertificateFolderStore::privateKey(const std::string& store, const std::string& id) const
{
    if (!isStoreName(store) || !isId(id)) return std::nullopt;
    return readFile(storeFolder(store) + "/" + id + ".key");
}

bool CertificateFolderStore::add(const std::string& store, const std::string& id, const std::string& certificatePem,
                                 const std::string& keyPem) const
{
    if (!isId(id) || !open(store)) return false;
    const std::string folder = storeFolder(store);
    // The key is written before its certificate, so when a key was given, a certificate that list
    // shows already has its key.
    if (!keyPem.empty() && !writeFileAside(folder, id + ".key", keyPem, 0600, false)) return false;
    return writeFileAside(folder, id + ".pem", certificatePem, 0644, false);
}

bool CertificateFolderStore::remove(const std::string& store, const std::string& id) const
{
    if (!isStoreName(store) || !isId(id)) {
        errno = EINVAL;
        return false;
    }
    const std::string base = storeFolder(store) + "/" + id;
    struct stat st {};
    // An absent certificate fails here with lstat's errno, before any file is removed.
    if (::lstat((base + ".pem").c_str(), &st) != 0) return false;
    // The key goes first: a failure half-way leaves a certificate without its key, never a key without its certificate.
    if (::unlink((base + ".key").c_str()) != 0 && errno != ENOENT) return false;
    return ::unlink((base + ".pem").c_str()) == 0;
}

std::optional<std::string> CertificateFolderStore::keyContainer(const std::string& name) const
{
    if (!isContainerName(name)) return std::nullopt;
    return readFile(keysFolder_ + "/" + name + ".key");
}

bool CertificateFolderStore::createKeyContainer(const std::string& name, const std::string& keyPem) const
{
    if (!isContainerName(name)) {
        errno = EINVAL;
        return false;
    }
    if (!PlatformRoot::makePrivateDirectory(keysFolder_) || !isPlainDirectory(keysFolder_)) return false;
    return writeFileAside(keysFolder_, name + ".key", keyPem, 0600, true);
}

}  // namespace Vexil
