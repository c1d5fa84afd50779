#pragma once
// The Application event log of the local host: one JSON line per event in hosts/<HOST>/eventlog/Application.jsonl
// (time, source, id, type, category, strings), and the same event through syslog(3) with the source as ident.
// Several processes may write at once: every line goes out in one write under an exclusive file lock.

#include <cstdint>
#include <string>
#include <vector>

namespace Vexil {

inline constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;

class EventSource {
public:
    explicit EventSource(std::string source) : source_(std::move(source)) {}

    // The event log's folder, created when missing. False when it cannot be made or is refused (reached through a
    // link), with the reason when asked: report then still sends the syslog copy, and writes no line.
    bool registerSource(std::string* reason = nullptr);
    // Sends the syslog copy and appends the event; false when the line could not be written whole, with the reason
    // when asked (the folder's refusal, or the file's: a link, another name, not a regular file, another user's).
    bool report(std::uint16_t type, std::uint16_t category, std::uint32_t id, const std::vector<std::string>& strings,
                std::string* reason = nullptr) const;
    const std::string& name() const { return source_; }

    // The log file of the local host; empty when its name is not a plain host name.
    static std::string logPath();
    // "Error", "Warning", "Information" (or the number for another type).
    static std::string typeName(std::uint16_t type);

private:
    std::string source_;
};

}  // namespace Vexil
