#pragma once
// Stand-in for the machine's certificate stores and key containers: one folder per store name under
// hosts/<HOST>/certificates/ ("MY", "ROOT", "CA", ...) holding one PEM file per certificate, named by its SHA-1
// thumbprint (40 lower-case hex digits, ".pem"), with the certificate's private key beside it ("<id>.key", 0600);
// key containers as "<name>.key" files under hosts/<HOST>/machinekeys/. Folders are 0700.
//
// Names that reach a path (store names, ids, container names) are checked here, so nothing outside these folders
// is ever read, written or removed. Files are written aside and renamed into place: a reader never sees half a file.

#include <optional>
#include <string>
#include <vector>

namespace Vexil {

class CertificateFolderStore {
public:
    // The folders of the local host below the current system root.
    CertificateFolderStore();
    CertificateFolderStore(std::string certificatesFolder, std::string keysFolder);

    struct Entry {
        std::string id;              // the file name without ".pem"
        std::string certificatePem;  // the file's text
    };

    // Store names: 1 to 32 letters and digits, case ignored. Ids: 40 lower-case hex digits. Container names: 1 to
    // 64 letters, digits, blanks, "-", "_" and ".", not starting with "." or a blank.
    static bool isStoreName(const std::string& store);
    static bool isId(const std::string& id);
    static bool isContainerName(const std::string& name);

    // Makes sure the store's folder exists (created 0700); false when it cannot be.
    bool open(const std::string& store) const;
    // The store's certificates in id order. Files of other names, links and unreadable files are left out; a store
    // without a folder is empty.
    std::vector<Entry> list(const std::string& store) const;
    // The private key kept with a certificate, if any.
    std::optional<std::string> privateKey(const std::string& store, const std::string& id) const;
    // Adds or replaces a certificate and, when keyPem is not empty, its key (written first). False when a name is
    // invalid or a file cannot be written.
    bool add(const std::string& store, const std::string& id, const std::string& certificatePem,
             const std::string& keyPem = {}) const;
    // Removes a certificate and its key. False when it was not there or cannot be removed (errno tells which).
    bool remove(const std::string& store, const std::string& id) const;

    std::optional<std::string> keyContainer(const std::string& name) const;
    // Creates a container with the key; false (errno EEXIST) when one of that name exists, or when it cannot be
    // written. Never replaces a container.
    bool createKeyContainer(const std::string& name, const std::string& keyPem) const;

    const std::string& certificatesFolder() const { return certificatesFolder_; }
    const std::string& keysFolder() const { return keysFolder_; }

private:
    std::string storeFolder(const std::string& store) const;

    std::string certificatesFolder_;
    std::string keysFolder_;
};

}  // namespace Vexil
