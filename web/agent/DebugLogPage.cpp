// "/vexillog": the timed debug log (start, stop, download) and the agent's recent critical errors and log messages.
// Also the check of the console certificate after an apply.

#include "common/CertificateStore.h"
#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/System.h"
#include "common/ValidationException.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/WindowsPath.h"
#include "settings/AgentSettings.h"
#include "settings/NumberValidator.h"
#include "settings/PathValidator.h"
#include "settings/SettingsVocabulary.h"
#include "web/agent/AgentConsoleCore.h"
#include "web/agent/AgentWebSite.h"
#include "web/agent/PageSupport.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/static/StaticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

VEXIL_FILE_LOGGER()

namespace Vexil
{

namespace
{

namespace fs = std::filesystem;

// A debug log at trace level for a quarter of an hour stays well below this; a larger file is not sent whole.
constexpr std::size_t maxDownloadBytes = 64 * 1024 * 1024;

// Starts with the count, then writes one line per message, taken from the back of the list to the
// front. In the critical list the severity is escaped and shown in red; otherwise colourLogLine
// colours it. The time and the text are always escaped.
std::string messageLines(const std::vector<ConsoleLogMessage>& list, bool critical)
{
    std::string out = "Total Messages " + std::to_string(list.size()) + "<br>";
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        out += critical ? "<font color=\"red\">" + htmlEscape(it->severity) + "</font>"
                        : AgentWebSite::colourLogLine(it->severity);
        out += " : " + htmlEscape(it->timeText) + " : " + htmlEscape(it->message) + "<br>";
    }
    return out;
}

// The folder must be named directly: no ".." and no link on the way, so the file cannot land outside it. Settings
// hold Windows paths; the file lies on the host's drive folder.
fs::path checkDebugFolder(const std::string& folder)
{
    // Splits the text on each Windows separator and refuses any segment that is exactly "..".
    // start runs up to size() inclusive, so the last segment is checked too: "D:\logs\.." fails on
    // its final segment, while a segment such as "..x" passes.
    std::size_t start = 0;
    while (start <= folder.size()) {
        std::size_t end = start;
        while (end < folder.size() && !WindowsPath::isSeparator(folder[end])) ++end;
        if (folder.compare(start, end - start, "..") == 0 && end - start == 2)
            throw ValidationException("The debug log folder must not contain \"..\": " + folder);
        start = end + 1;
    }
    const fs::path local = WindowsPath::toLocal(folder);
    std::error_code ec;
    // canonical resolves every link and needs the folder to exist, so a missing folder sets ec and
    // is also refused, with the link message.
    const fs::path real = fs::canonical(local, ec);
    fs::path named = local.lexically_normal();
    // A trailing separator leaves lexically_normal with an empty file name, as in /x/logs/. Taking
    // the parent makes it comparable with the canonical /x/logs, while a root is left as it is. A
    // link anywhere on the way, or a relative path, makes the two paths differ.
    if (!named.has_filename() && named.has_parent_path() && named != named.root_path()) named = named.parent_path();
    if (local.empty() || ec || real != named)
        throw ValidationException("The debug log folder must not be reached through a link: " + folder);
    return local;
}

// Local time written as day-month-year_hour_minute_second, with no colons, so it can sit inside a
// file name.
std::string localStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%d-%m-%Y_%H_%M_%S", &tm);
    return text;
}

} // namespace

// Matches the level case-insensitively. WARNING, INFO and DEBUG get orange, blue and brown. TRACE
// is shown in upper case but in black. Any other level is escaped, shown as given and coloured
// black; for example "warning" becomes WARNING in orange.
std::string AgentWebSite::colourLogLine(const std::string& level)
{
    std::string upper = level;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const char* colour = upper == "WARNING" ? "orange"
                         : upper == "INFO"  ? "blue"
                         : upper == "DEBUG" ? "brown"
                                            : "black";
    const std::string shown =
        (upper == "WARNING" || upper == "INFO" || upper == "DEBUG" || upper == "TRACE") ? upper : htmlEscape(level);
    return std::string("<font color=\"") + colour + "\">" + shown + "</font>";
}

// Builds the form that a get shows and a post is checked against. While a debug log runs, the path
// and duration are disabled and the button reads Stop, so the same post stops the log; otherwise
// the post starts one.
Form AgentWebSite::renderDebugLogPage()
{
    std::vector<ConsoleLogMessage> messages, errors;
    agentCore.getRecentMessages(messages, errors);
    const std::string_view text = StaticFiles::get("vexillog.html");
    PageTemplate layout(text.data(), text.size());
    Form form("Vexil Log", "/vexillog");
    std::int64_t left = 0;
    const bool running = agentCore.debugLogRemaining(left);

    // debugLogMutex_ guards debugLogPath, debugLogDuration and debugLogFile_, which
    // startDebugLogFrom writes and the download reads.
    std::lock_guard lock(debugLogMutex_);
    auto path = std::make_shared<TextField>("debug_output_path", 0, 1023);
    path->setValue(debugLogPath);
    path->setDisabled(running);
    path->validators.push_back(std::make_shared<PathValidator>("", 1, true));
    auto duration = std::make_shared<ComboBox>("debug_output_duration");
    duration->options = {{"1", "1 minute"}, {"5", "5 minutes"}, {"10", "10 minutes"}, {"15", "15 minutes"}};
    // While a log runs, the duration shown is the one it was started with; otherwise 5 minutes is
    // preselected.
    duration->setValue(running ? std::to_string(debugLogDuration) : std::string("5"));
    duration->setDisabled(running);
    duration->validators.push_back(std::make_shared<NumberValidator<0, 0, false>>(1, 15));
    auto button = std::make_shared<Button>(Button::submit, "ui_start_log");
    button->setValue(std::string(running ? "Stop Debug Log" : "Start Debug Log"));
    form.fields = {path, duration, button};

    layout.setValue("ERRORS", messageLines(errors, true), PageTemplate::nextRender);
    layout.setValue("LOGS", messageLines(messages, false), PageTemplate::nextRender);
    // The download link appears only once this site has started a log, and it shows just the
    // escaped file name.
    if (!debugLogFile_.empty())
        layout.setValue("DOWNLOAD",
                        "<p><a id=\"debug_log_download\" href=\"/vexillog/download\">Download " +
                            htmlEscape(WindowsPath::fileName(debugLogFile_)) + "</a></p>",
                        PageTemplate::nextRender);
    form.setLayout(layout);
    return form;
}

void AgentWebSite::prepareDefaultDebugFolder()
{
    std::string folder = debugLogPath;
    std::replace(folder.begin(), folder.end(), '/', '\\');
    while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
    if (!boost::algorithm::iequals(folder, "C:\\Windows\\Logs")) return;
    const fs::path local = WindowsPath::toLocal(folder);
    std::error_code ec;
    if (local.empty() || fs::exists(local, ec)) return;
    std::string reason;
    const int made = PlatformRoot::openFolder(local.string(), true, &reason);
    if (made >= 0) ::close(made);
    else VLOG(Severity::warning, "---") << "The debug log folder " << folder << " cannot be made: " << reason;
}

// The folder is checked before anything is stored, so a refused folder throws ValidationException
// and changes nothing. A folder that passes is saved to the State section even when creating the
// file or starting the core fails afterwards.
void AgentWebSite::startDebugLogFrom(Form& form)
{
    std::lock_guard lock(debugLogMutex_);
    const std::string folder = form.findField("debug_output_path")->getValue();
    const std::int32_t minutes = form.findField("debug_output_duration")->getIntValue();
    checkDebugFolder(folder);
    debugLogPath = folder;
    debugLogDuration = minutes;
    settings.setString(Cfg::Section::State, Cfg::StateKey::DebugLogPath, folder);
    settings.setInt(Cfg::Section::State, Cfg::StateKey::DebugLogDuration, static_cast<std::uint32_t>(minutes));
    // The name is VexilDebug_ followed by the start stamp and .log, inside the chosen folder, and
    // is kept in its Windows form for the core and the page.
    const std::string file = folder + "/" + "VexilDebug_" + localStamp() + ".log";
    // Made here, owner-only and never through a link; the core then appends to it.
    const std::string local = WindowsPath::toLocal(file).string();
    // O_APPEND keeps an existing file's content and O_NOFOLLOW refuses a link at the final name.
    // fchmod sets 0600 even on a file that already existed, because the open mode applies only
    // when the file is created.
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string error;
    if (fd < 0 || ::fchmod(fd, 0600) != 0 ||
        !agentCore.startDebugLog(file, static_cast<std::uint32_t>(minutes), error)) {
        if (fd >= 0) ::close(fd);
        if (error.empty())
            error = "Cannot enable the debug log : " + file +
                    " : unable to open or write to file. Please try a different log path.";
        // The error is reported at level 4, the level used for validation errors here.
        // debugLogFile_ keeps its previous value, so the download still serves the last log that
        // was started.
        notifications.addMessage(error, 4, false);
        return;
    }
    ::close(fd);
    debugLogFile_ = file;
    std::int64_t left = 0;
    if (agentCore.debugLogRemaining(left))
        notifications.addMessage("Debug log is running and will finish in " + formatDuration(left), 2, false);
}

// Each request drops earlier level 2 and 4 notices and builds a fresh form. A post is filled into
// the form stored in the session, and the one button either stops a running log or starts a new
// one. Success redirects back; a ValidationException, including a refused folder, is shown and the
// posted form is rendered again.
void AgentWebSite::handleDebugLogPage(const http::server::request& req, http::server::reply& rep,
                                      const std::shared_ptr<Session>& session)
{
    notifications.removeLevel(2);
    notifications.removeLevel(4);
    reportCoreStatus();
    Form form = renderDebugLogPage();
    std::int64_t left = 0;
    if (req.method == http::server::method_post) {
        auto stored = pages::storedForm(*session, form.name);
        if (!stored) {
            notifications.setMessage(pages::sessionInvalid, 2);
        } else {
            form = *stored;
            try {
                form.fill(req);
                form.validate();
                if (agentCore.debugLogRemaining(left))
                    agentCore.stopDebugLog();
                else
                    startDebugLogFrom(form);
                rep.redirect("/vexillog");
                return;
            } catch (const ValidationException& e) {
                notifications.setMessage(e.what(), 4);
            }
        }
    } else if (agentCore.debugLogRemaining(left)) {
        notifications.addMessage("Debug log is running and will finish in " + formatDuration(left), 2, false);
    }
    const std::string html = form.render();
    // Stored so that the next post is checked against exactly the form that was rendered.
    session->setAttribute("Form", form);
    rep.content = renderMainPage(session, html);
}

// Copies the file name under the lock and reads the file outside it. Answers 404 when no log was
// started, when the name is a link, when the file is not regular, or when it exceeds
// maxDownloadBytes.
void AgentWebSite::handleDebugLogDownload(const http::server::request&, http::server::reply& rep,
                                          const std::shared_ptr<Session>&)
{
    std::string file;
    {
        std::lock_guard lock(debugLogMutex_);
        file = debugLogFile_;
    }
    // Only the file this site started is served; no name comes from the request.
    const std::string local = file.empty() ? std::string() : WindowsPath::toLocal(file).string();
    const int fd = local.empty() ? -1 : ::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {
    };
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > maxDownloadBytes) {
        if (fd >= 0) ::close(fd);
        rep = http::server::reply::stock_reply(404);
        return;
    }
    std::string content(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    // read may return fewer bytes than asked for; an error or an early end leaves the content cut
    // to the bytes actually read.
    while (done < content.size()) {
        const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    content.resize(done);
    rep.content = std::move(content);
    rep.setContentType("text/plain; charset=utf-8");
    rep.headers.push_back(
        {"Content-Disposition", "attachment; filename=\"" + fs::path(local).filename().string() + "\""});
}

// Looks up the configured web certificate. When the store throws CertificateStoreException, the
// previous id is written back and saved. A ValidationException from either the lookup or the save
// is logged with both ids.
void AgentWebSite::checkWebCertificate()
{
    const std::string id = settings.getString(Cfg::Section::Certificate, Cfg::CertificateKey::WebCertID);
    try {
        try {
            System::getInstance().getCertificateStore().findCertificateById(id);
        } catch (const CertificateStoreException&) {
            settings.setString(Cfg::Section::Certificate, Cfg::CertificateKey::WebCertID, previousWebCertId);
            settings.save();
        }
    } catch (const ValidationException& e) {
        VLOG(Severity::error, "---") << "cannot find the newWebCertId:" << id
                                     << " Reverting to existingWebCertID: " << previousWebCertId
                                     << " Error: " << e.what();
    }
}

} // namespace Vexil
