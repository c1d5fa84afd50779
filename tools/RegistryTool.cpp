/*
 * Implements a command-line registry tool with query, add, delete, export and import over a
 * RegistryStore. run lowercases the command, splits known options from positional arguments, and
 * parses the key argument into host, root and path. It then opens the store for that host and
 * dispatches on the command. Changes that touch several things (add's key and value, delete /va,
 * and all of an import) run inside a RegistryStore::Transaction committed only when every step
 * succeeded. export reads the tree inside a Snapshot and writes the RegFile text to a file created
 * with mode 0600.
 */
#include "tools/RegistryTool.h"

#include "common/CommonFunctions.h"
#include "common/platform/RegistryKey.h"
#include "common/platform/RegistryStore.h"
#include "common/platform/WideText.h"
#include "tools/RegFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

namespace Vexil {

namespace {

using Status = RegistryStore::Status;
using KeyId = RegistryStore::KeyId;
using Value = RegistryStore::Value;

// Keys are upper case; parseKey upper-cases the root before looking it up, so hklm, HKLM and
// hkey_local_machine all give the full name.
const std::map<std::string, std::string>& rootAliases()
{
    static const std::map<std::string, std::string> aliases = {
        {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE"},
        {"HKCU", "HKEY_CURRENT_USER"},  {"HKEY_CURRENT_USER", "HKEY_CURRENT_USER"},
        {"HKCR", "HKEY_CLASSES_ROOT"},  {"HKEY_CLASSES_ROOT", "HKEY_CLASSES_ROOT"},
        {"HKU", "HKEY_USERS"},          {"HKEY_USERS", "HKEY_USERS"},
        {"HKCC", "HKEY_CURRENT_CONFIG"}, {"HKEY_CURRENT_CONFIG", "HKEY_CURRENT_CONFIG"}};
    return aliases;
}

const std::map<std::string, std::uint32_t>& typeNames()
{
    static const std::map<std::string, std::uint32_t> names = {
        {"REG_NONE", REG_NONE},           {"REG_SZ", REG_SZ},         {"REG_EXPAND_SZ", REG_EXPAND_SZ},
        {"REG_BINARY", REG_BINARY},       {"REG_DWORD", REG_DWORD},   {"REG_MULTI_SZ", REG_MULTI_SZ},
        {"REG_QWORD", REG_QWORD}};
    return names;
}

// Reverse lookup in the table; a type not in it, such as 8, is shown as "REG_8".
std::string typeName(std::uint32_t type)
{
    for (const auto& [name, number] : typeNames())
        if (number == type) return name;
    return "REG_" + std::to_string(type);
}

// Converts ASCII letters only; other bytes are left as they are.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Reads from the last byte down, so data[0] is the least significant: 0a 00 00 00 gives 10.
std::uint64_t littleEndian(const std::string& data)
{
    std::uint64_t v = 0;
    for (size_t i = data.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(data[i]);
    return v;
}

std::string littleEndianBytes(std::uint64_t v, size_t size)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// A key argument: [\\HOST\]ROOT[\path]; roots by full or short name, without regard to case.
struct KeyArg {
    std::string host;  // empty: the local host
    std::string root;  // full root name
    std::string path;  // below the root
    std::string display() const { return path.empty() ? root : root + "\\" + path; }
};

// Example: "\\box\hkcu\Software\" gives host "box", root "HKEY_CURRENT_USER" and path "Software".
// A host with nothing after it leaves an empty root name, which the lookup refuses.
bool parseKey(std::string text, KeyArg& key, std::string& error)
{
    if (text.rfind("\\\\", 0) == 0) {
        size_t slash = text.find('\\', 2);
        key.host = text.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        text = slash == std::string::npos ? "" : text.substr(slash + 1);
    }
    while (!text.empty() && text.back() == '\\') text.pop_back();
    size_t slash = text.find('\\');
    std::string root = upper(text.substr(0, slash));
    auto it = rootAliases().find(root);
    if (it == rootAliases().end()) {
        error = "Invalid key name: " + text;
        return false;
    }
    key.root = it->second;
    key.path = slash == std::string::npos ? "" : text.substr(slash + 1);
    return true;
}

// Returns null after printing the store's reason; callers only need to test the pointer.
std::shared_ptr<RegistryStore> openStore(const std::string& host, std::ostream& err)
{
    std::string reason;
    auto store = RegistryStore::forHost(host, &reason);
    if (!store) err << "ERROR: cannot open the registry store: " << reason << "\n";
    return store;
}

// Finds (or creates) the key below its root. Reports what went wrong.
bool locate(RegistryStore& store, const KeyArg& arg, bool create, KeyId& key, std::ostream& err)
{
    KeyId root = 0;
    Status s = store.rootKey(arg.root, root);
    // The root lookup must succeed before the path is opened or created below it.
    if (s == Status::ok) s = create ? store.createKey(root, arg.path, key) : store.openKey(root, arg.path, key);
    if (s == Status::ok) return true;
    if (s == Status::notFound) err << "ERROR: The system was unable to find the specified registry key or value.\n";
    else err << "ERROR: " << toString(s) << "\n";
    return false;
}

// The key's path with the names as they were created (the argument may differ in case).
std::string storedPath(RegistryStore& store, const KeyArg& arg)
{
    std::string path = arg.root;
    KeyId key = 0;
    if (store.rootKey(arg.root, key) != Status::ok) return arg.display();
    size_t start = 0;
    while (start < arg.path.size()) {
        size_t end = arg.path.find('\\', start);
        std::string part = arg.path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string name;
        if (store.openKey(key, part, key) != Status::ok || store.keyName(key, name) != Status::ok)
            return arg.display();
        path += "\\" + name;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return path;
}

// Text is cut at its first NUL. A multi-string loses its trailing NULs and shows inner ones as \0,
// so "a",NUL,"b",NUL,NUL is shown as a\0b. A DWORD or QWORD of the right size is shown as 0x hex,
// and any other value as upper-case hex bytes.
std::string displayData(const Value& value)
{
    switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::string text = toNarrow(fromUtf16Bytes(value.data));
        return text.substr(0, text.find('\0'));
    }
    case REG_MULTI_SZ: {
        std::u16string units = fromUtf16Bytes(value.data);
        while (!units.empty() && units.back() == u'\0') units.pop_back();
        std::string out;
        for (char16_t u : units) out += u == u'\0' ? std::string("\\0") : toNarrow(std::u16string(1, u));
        return out;
    }
    case REG_DWORD:
    case REG_QWORD:
        if (value.data.size() == (value.type == REG_DWORD ? 4u : 8u)) {
            std::ostringstream os;
            os << "0x" << std::hex << littleEndian(value.data);
            return os.str();
        }
        [[fallthrough]];
    default:
        return bytesToUpperHex(reinterpret_cast<const unsigned char*>(value.data.data()), value.data.size());
    }
}

// Data given to "add" for a type, in the registry tool's forms.
bool parseData(std::uint32_t type, const std::string& data, char separator, Value& value, std::string& error)
{
    value.type = type;
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: value.data = toUtf16Bytes(toWide(data) + u'\0'); return true;
    case REG_MULTI_SZ: {
        std::u16string units;
        std::string item;
        auto flush = [&] {
            units += toWide(item) + u'\0';
            item.clear();
        };
        for (size_t i = 0; i < data.size(); ++i) {
            // Without /s the two characters \0 split items; with it, the given character does, and
            // \0 is then ordinary text.
            if (separator == '\0' && data[i] == '\\' && i + 1 < data.size() && data[i + 1] == '0') {
                flush();
                ++i;
            } else if (separator != '\0' && data[i] == separator) {
                flush();
            } else {
                item.push_back(data[i]);
            }
        }
        // An empty last item is not added, so "a\0b\0" gives two items, not three.
        if (!item.empty()) flush();
        // The extra NUL ends the list: "a\0b" is stored as a,NUL,b,NUL,NUL.
        units.push_back(u'\0');
        value.data = toUtf16Bytes(units);
        return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
        errno = 0;
        char* end = nullptr;
        // An empty /d stores 0.
        std::string text = data.empty() ? "0" : data;
        // Signs are refused because strtoull would accept a minus and wrap the number around.
        if (text[0] == '-' || text[0] == '+') {
            error = "Invalid number: " + data;
            return false;
        }
        // Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8.
        unsigned long long number = std::strtoull(text.c_str(), &end, 0);
        // *end catches trailing text such as "12x", errno catches overflow past 64 bits, and the
        // explicit bound keeps a DWORD within 32 bits.
        if (errno || *end || (type == REG_DWORD && number > 0xFFFFFFFFull)) {
            error = "Invalid number: " + data;
            return false;
        }
        value.data = littleEndianBytes(number, type == REG_DWORD ? 4 : 8);
        return true;
    }
    default: {
        std::vector<unsigned char> bytes;
        // REG_BINARY, REG_NONE and any other type take their data as hex digits.
        if (!hexToBytes(data, bytes)) {
            error = "Invalid hex data: " + data;
            return false;
        }
        value.data.assign(bytes.begin(), bytes.end());
        return true;
    }
    }
}

// Options after the key: "/v name", "/ve", "/t type", "/d data", "/s" (flag or separator), "/f", "/va", "/y".
struct Options {
    std::map<std::string, std::string> values;
    std::vector<std::string> positional;
    bool has(const std::string& o) const { return values.count(o) != 0; }
    std::string get(const std::string& o) const { return has(o) ? values.at(o) : ""; }
};

bool parseOptions(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& withValue,
                  Options& options, std::string& error)
{
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string name = a.size() > 1 ? a.substr(1) : "";
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only the known options: a file path starts with "/" too.
        static const std::vector<std::string> known = {"v", "ve", "t", "d", "s", "f", "va", "y"};
        if ((a[0] == '/' || a[0] == '-') && std::find(known.begin(), known.end(), name) != known.end()) {
            // Whether an option takes the next argument depends on the command's withValue list,
            // so /s after add consumes its separator.
            bool takes = std::find(withValue.begin(), withValue.end(), name) != withValue.end();
            if (takes) {
                if (i + 1 >= args.size()) {
                    error = "Option " + a + " needs a value";
                    return false;
                }
                options.values[name] = args[++i];
            } else {
                options.values[name] = "";
            }
        } else {
            // Anything that is not a known option, including "/tmp/out.reg", is positional.
            options.positional.push_back(a);
        }
    }
    return true;
}

// Writes a key line, that key's values, then each child depth first, building child paths as
// parent\child. Writing stops at the first read that fails; run then writes no file.
class Exporter {
public:
    Exporter(RegistryStore& store, std::ostream& out) : store_(store), out_(out) {}

    bool write(KeyId key, const std::string& path)
    {
        out_ << "\n" << RegFile::keyLine(path) << "\n";
        std::vector<std::pair<std::string, Value>> values;
        if (store_.values(key, values) != Status::ok) return false;
        for (const auto& [name, value] : values) out_ << RegFile::valueLine(name, value) << "\n";
        std::vector<std::string> children;
        if (store_.subKeyNames(key, children) != Status::ok) return false;
        for (const auto& child : children) {
            KeyId id = 0;
            if (store_.openKey(key, child, id) != Status::ok || !write(id, path + "\\" + child)) return false;
        }
        return true;
    }

private:
    RegistryStore& store_;
    std::ostream& out_;
};

// Values are printed first. Without recursion each child's path follows on its own line, and with
// it each child gets its own full block.
void queryKey(RegistryStore& store, KeyId key, const std::string& path, bool recurse, std::ostream& out)
{
    out << "\n" << path << "\n";
    std::vector<std::pair<std::string, Value>> values;
    store.values(key, values);
    for (const auto& [name, value] : values) {
        out << "    " << (name.empty() ? "(Default)" : name) << "    " << typeName(value.type) << "    "
            << displayData(value) << "\n";
    }
    std::vector<std::string> children;
    store.subKeyNames(key, children);
    for (const auto& child : children) {
        if (recurse) {
            KeyId id = 0;
            if (store.openKey(key, child, id) == Status::ok) queryKey(store, id, path + "\\" + child, true, out);
        } else {
            out << "\n" << path << "\\" << child;
        }
    }
    // Closes the child list with a blank line only when there was one.
    if (!recurse && !children.empty()) out << "\n";
}

}  // namespace

std::string RegistryTool::usage()
{
    return "Usage:\n"
           "  vexilreg query  KEY [/v NAME | /ve] [/s]\n"
           "  vexilreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
           "  vexilreg delete KEY [/v NAME | /ve | /va] [/f]\n"
           "  vexilreg export KEY FILE [/y]\n"
           "  vexilreg import FILE\n"
           "KEY is [\\\\HOST\\]ROOT[\\PATH]; ROOT is HKLM, HKCU, HKCR, HKU, HKCC or the full name.\n"
           "TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ (items split by \\0 or /s), REG_DWORD,\n"
           "REG_QWORD (decimal or 0x hex), REG_BINARY or REG_NONE (hex digits).\n"
           "The store is hosts/<HOST>/registry.db under VEXIL_SYSTEM_ROOT (default /var/lib/vexil).\n";
}

int RegistryTool::run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    // No arguments prints usage to err and fails; a help request prints it to out and succeeds.
    if (args.empty() || args[0] == "/?" || args[0] == "-h" || args[0] == "--help") {
        (args.empty() ? err : out) << usage();
        return args.empty() ? 1 : 0;
    }
    std::string command = args[0];
    for (char& c : command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Options options;
    std::string error;
    // "/s" is a separator for "add" and a flag for "query".
    std::vector<std::string> withValue = {"v"};
    if (command == "add") withValue = {"v", "t", "d", "s"};
    if (!parseOptions(args, 1, withValue, options, error)) {
        err << "ERROR: " << error << "\n";
        return 1;
    }

    if (command == "import") {
        if (options.positional.size() != 1) {
            err << usage();
            return 1;
        }
        // Read in binary mode so the byte-order marks and carriage returns reach RegFile::parse
        // unchanged.
        std::ifstream file(options.positional[0], std::ios::binary);
        if (!file) {
            err << "ERROR: cannot read " << options.positional[0] << "\n";
            return 1;
        }
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<RegFile::Entry> entries;
        if (!RegFile::parse(text, entries, error)) {
            err << "ERROR: " << options.positional[0] << " " << error << "\n";
            return 1;
        }
        // Every key names its host in the tool's key form; the file itself holds none, so the local store.
        auto store = openStore("", err);
        if (!store) return 1;
        RegistryStore::Transaction tx(*store);
        if (tx.status() != Status::ok) {
            err << "ERROR: " << toString(tx.status()) << "\n";
            return 1;
        }
        // Each value entry goes to the key most recently created; parse refuses values before a
        // key line or after a deletion.
        KeyId current = 0;
        for (const auto& entry : entries) {
            KeyArg key;
            // File keys may not name a host or be a bare root, because roots cannot be created or
            // deleted here.
            if (!parseKey(entry.key, key, error) || !key.host.empty() || key.path.empty()) {
                err << "ERROR: line " << entry.line << ": invalid key name " << entry.key << "\n";
                return 1;
            }
            KeyId root = 0;
            Status s = store->rootKey(key.root, root);
            switch (entry.kind) {
            case RegFile::Entry::Kind::key:
                if (s == Status::ok) s = store->createKey(root, key.path, current);
                break;
            case RegFile::Entry::Kind::deleteKey:
                if (s == Status::ok) s = store->deleteTree(root, key.path);
                // Deleting a key or value that is not there is not an error, so a file can be
                // imported again.
                if (s == Status::notFound) s = Status::ok;
                break;
            case RegFile::Entry::Kind::value: s = store->setValue(current, entry.name, entry.value); break;
            case RegFile::Entry::Kind::deleteValue:
                s = store->deleteValue(current, entry.name);
                if (s == Status::notFound) s = Status::ok;
                break;
            }
            if (s != Status::ok) {
                err << "ERROR: line " << entry.line << ": " << toString(s) << "\n";
                return 1;  // the transaction rolls back: nothing of the file is applied
            }
        }
        // Nothing from the file takes effect until this commit succeeds.
        Status s = tx.commit();
        if (s != Status::ok) {
            err << "ERROR: " << toString(s) << "\n";
            return 1;
        }
        out << "The operation completed successfully.\n";
        return 0;
    }

    // Import has already returned, so every command left needs a key argument.
    if (command != "query" && command != "add" && command != "delete" && command != "export") {
        err << "ERROR: unknown command " << args[0] << "\n" << usage();
        return 1;
    }
    if (options.positional.empty()) {
        err << usage();
        return 1;
    }
    KeyArg keyArg;
    if (!parseKey(options.positional[0], keyArg, error)) {
        err << "ERROR: " << error << "\n";
        return 1;
    }
    auto store = openStore(keyArg.host, err);
    if (!store) return 1;
    // /ve means the default value, and it wins over /v when both are given.
    bool named = options.has("v") || options.has("ve");
    std::string valueName = options.has("ve") ? "" : options.get("v");

    if (command == "query") {
        KeyId key = 0;
        if (!locate(*store, keyArg, false, key, err)) return 1;
        if (named) {
            Value value;
            // The name printed is the one left in valueName after getValue.
            if (store->getValue(key, valueName, value, &valueName) != Status::ok) {
                err << "ERROR: The system was unable to find the specified registry key or value.\n";
                return 1;
            }
            out << "\n" << storedPath(*store, keyArg) << "\n    " << (valueName.empty() ? "(Default)" : valueName) << "    "
                << typeName(value.type) << "    " << displayData(value) << "\n\n";
            return 0;
        }
        // /s here is the recursion flag.
        queryKey(*store, key, storedPath(*store, keyArg), options.has("s"), out);
        out << "\n";
        return 0;
    }

    if (command == "add") {
        if (keyArg.path.empty()) {
            err << "ERROR: a root key cannot be changed\n";
            return 1;
        }
        Value value;
        if (named) {
            // Type names are matched without regard to case; REG_SZ is the default.
            std::string typeText = options.has("t") ? upper(options.get("t")) : "REG_SZ";
            auto it = typeNames().find(typeText);
            if (it == typeNames().end()) {
                err << "ERROR: Invalid type: " << options.get("t") << "\n";
                return 1;
            }
            std::string separator = options.get("s");
            // An empty /s becomes '\0', which tells parseData to split on \0.
            if (separator.size() > 1) {
                err << "ERROR: the separator is one character\n";
                return 1;
            }
            if (!parseData(it->second, options.get("d"), separator.empty() ? '\0' : separator[0], value, error)) {
                err << "ERROR: " << error << "\n";
                return 1;
            }
        }
        // The key and its value in one change.
        RegistryStore::Transaction tx(*store);
        KeyId key = 0;
        if (!locate(*store, keyArg, true, key, err)) return 1;
        // Without /v or /ve only the key is created.
        Status s = named ? store->setValue(key, valueName, value) : Status::ok;
        // Commit only when every step succeeded; otherwise the transaction is not committed.
        if (s == Status::ok) s = tx.commit();
        if (s != Status::ok) {
            err << "ERROR: " << toString(s) << "\n";
            return 1;
        }
        out << "The operation completed successfully.\n";
        return 0;
    }

    if (command == "delete") {
        KeyId key = 0;
        if (!locate(*store, keyArg, false, key, err)) return 1;
        Status s = Status::ok;
        if (named) {
            s = store->deleteValue(key, valueName);
        } else if (options.has("va")) {
            // Removes every value of the key in one transaction; the key and its subkeys stay. The
            // loop skips the rest after the first failure.
            RegistryStore::Transaction tx(*store);
            std::vector<std::string> names;
            s = store->valueNames(key, names);
            for (const auto& name : names)
                if (s == Status::ok) s = store->deleteValue(key, name);
            if (s == Status::ok) s = tx.commit();
        } else {
            // Without /v, /ve or /va the key is deleted with everything below it.
            if (keyArg.path.empty()) {
                err << "ERROR: a root key cannot be deleted\n";
                return 1;
            }
            KeyId root = 0;
            s = store->rootKey(keyArg.root, root);
            if (s == Status::ok) s = store->deleteTree(root, keyArg.path);
        }
        if (s == Status::notFound) {
            err << "ERROR: The system was unable to find the specified registry key or value.\n";
            return 1;
        }
        if (s != Status::ok) {
            err << "ERROR: " << toString(s) << "\n";
            return 1;
        }
        out << "The operation completed successfully.\n";
        return 0;
    }

    // export
    if (options.positional.size() != 2) {
        err << usage();
        return 1;
    }
    KeyId key = 0;
    if (!locate(*store, keyArg, false, key, err)) return 1;
    std::ostringstream text;
    // Each key line from Exporter is preceded by a blank line, so the header is followed by one
    // blank line.
    text << RegFile::header << "\n";
    {
        // One view of the tree, without the write lock: the agent goes on writing while a large key is exported.
        RegistryStore::Snapshot snapshot(*store);
        if (snapshot.status() != Status::ok || !Exporter(*store, text).write(key, storedPath(*store, keyArg))) {
            err << "ERROR: the key could not be read\n";
            return 1;
        }
    }
    text << "\n";
    const std::string& path = options.positional[1];
    // The store holds secrets, so does its export: created private, never over an existing file unless asked.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (options.has("y") ? O_TRUNC : O_EXCL);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        err << "ERROR: cannot write " << path << ": " << std::strerror(errno)
            << (errno == EEXIST ? " (use /y to overwrite)" : "") << "\n";
        return 1;
    }
    std::string body = text.str();
    size_t written = 0;
    // write may write less than asked; the loop continues from where it stopped and retries when
    // interrupted by a signal.
    while (written < body.size()) {
        ssize_t n = ::write(fd, body.data() + written, body.size() - written);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // The result of close counts as well, since a write error can surface only when the file is
    // closed.
    bool ok = written == body.size() && ::close(fd) == 0;
    if (!ok) {
        err << "ERROR: cannot write " << path << "\n";
        return 1;
    }
    out << "The operation completed successfully.\n";
    return 0;
}

}  // namespace Vexil
