// The connector's objective filters: the setters, the row test, the user list expansion and the current-row accessors.

#include "collector/CSQLConnector.h"
#include "collector/CurrentRow.h"
#include "collector/MultiWildMatch.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/UnicodeText.h"
#include "common/platform/WideText.h"

#include <boost/locale/encoding_utf.hpp>

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwctype>
#include <stdexcept>
#include <type_traits>

VEXIL_FILE_LOGGER()

namespace {

const char* const channel = "SQLConnector";
const std::size_t maxWideItem = 259;

const char* const addLoginFilter =
    "declare @TraceID int;set @TraceID = ?;exec sp_trace_setstatus @TraceID,0; exec sp_trace_setfilter @TraceID, "
    "11, ?, ?, ?;exec sp_trace_setstatus @TraceID,1;";

#define ROW_DIAGNOSTIC \
    if (Vexil::matchDiagnostics()) VLOG(Vexil::Severity::debug, channel)

std::wstring codePoints(const std::string& utf8)
{
    return boost::locale::conv::utf_to_utf<wchar_t>(utf8, boost::locale::conv::skip);
}

// The row's statement in code points for the user-written expression, in a buffer kept for the next row.
const std::wstring& rowCodePoints(const char* text)
{
    thread_local std::wstring buffer;
    const std::size_t length = std::strlen(text);
    if (std::all_of(text, text + length, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        buffer.assign(text, text + length);
    else
        buffer = codePoints(text);
    return buffer;
}

// A name folded as the login set and the database list hold names, into a buffer kept for the next row: most
// names are ASCII and need no trip through another encoding.
template <typename Char>
const std::basic_string<Char>& foldedName(const std::string& name)
{
    thread_local std::basic_string<Char> buffer;
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        buffer.resize(name.size());
        std::transform(name.begin(), name.end(), buffer.begin(), [](char c) {
            return static_cast<Char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        });
    } else if constexpr (std::is_same_v<Char, char>) {
        buffer = Vexil::foldCase(name);
    } else {
        buffer = Vexil::toWide(name);
        toLowerWide(buffer);
    }
    return buffer;
}

// Keeps the whole items of a comma-separated list that fit in limit characters.
std::string wholeItems(const std::string& list, std::size_t limit)
{
    if (list.size() <= limit) return list;
    std::size_t cut = list.rfind(',', limit);
    return cut == std::string::npos ? std::string() : list.substr(0, cut);
}

}  // namespace

void toLowerWide(std::u16string& text) { text = Vexil::foldCase(text); }

void CSQLConnector::SetUserFilter(const std::string& users, bool exclude, bool filterOnServer,
                                  std::int32_t excludeServiceAccount)
{
    // A list cut in the middle of an item would change what it names; only whole items are kept.
    userFilter_ = wholeItems(users, maxUserFilter);
    if (userFilter_.size() != users.size())
        VLOG(Vexil::Severity::warning, channel) << "User list longer than " << maxUserFilter
                                                << " characters, items not used: " << users.substr(userFilter_.size());
    // An empty list names nobody to keep; as an exclude list it excludes nobody (but the service account).
    userExclude_ = userFilter_.empty() ? true : exclude;
    userFilterOnServer_ = filterOnServer;
    excludeServiceAccount_ = excludeServiceAccount;
}

void CSQLConnector::SetMatchOptions(const ObjectiveAttributeValues& attributes, bool generalMatchExclude,
                                    const std::string& generalMatch, bool regex, std::int32_t maskLiterals)
{
    if (generalMatch.size() > maxGeneralMatch)
        throw std::length_error("General match longer than " + std::to_string(maxGeneralMatch) + " characters");
    attributes_ = attributes;
    GroupCheckAndEnum();
    maskLiterals_ = maskLiterals;
    generalMatch_ = generalMatch;
    generalMatchRegex_ = regex;
    // A wildcard match written "^text" reaches us as "!" and the expression: the text must not match. A single
    // expression has no "!" syntax, so the negation turns into the exclude sense (twice negated includes).
    const bool negated = !regex && !generalMatch_.empty() && generalMatch_[0] == '!';
    if (negated) generalMatch_.erase(0, 1);
    generalMatchExclude_ = generalMatchExclude != negated;
    if (!regex) expressions_->generalMatch = WildcardList(generalMatch_, true);
    if (regex) {
        auto expression = std::make_shared<boost::wregex>();
        expression->imbue(Vexil::unicodeLocale());
        expression->assign(codePoints(generalMatch_), boost::regex::perl | boost::regex::icase);
        expressions_->generalRegex = std::move(expression);
    }
}

void CSQLConnector::SetAgentSPIDs(const std::int32_t* ids, std::int32_t count)
{
    agentSpidCount_ = count;
    agentSpids_.clear();
    if (!ids || count < 0 || static_cast<std::size_t>(count) > maxAgentSpids) return;
    agentSpids_.assign(ids, ids + count);
}

ObjectiveAttributeValues& CSQLConnector::GetObjectiveAttributes(ObjectiveAttributeValues& out) const
{
    out = attributes_;
    return out;
}

bool CSQLConnector::IgnoreServiceAcct()
{
    if (!rowAvailable_) return false;
    const bool matches = [this] {
        const CurrentRow& r = *row_;
        ROW_DIAGNOSTIC << "CheckObjective ([" << (generalMatchExclude_ ? "!" : "") << "\"" << generalMatch_ << "\","
                       << (userExclude_ ? "!" : "") << "\"" << userPatterns_ << "\"] vs [\"" << r.loginName << "\",\""
                       << r.textData << "\"])";

        // The agent's own account is dropped whatever the user list admits (a pattern may admit it too).
        if (excludeServiceAccount_ != 0 && !serviceAccountLower_.empty() &&
            Vexil::foldCase(std::string(r.loginName)) == serviceAccountLower_)
            return false;

        bool text = false;
        if (generalMatchRegex_ && expressions_->generalRegex) {
            try {
                text = boost::regex_search(rowCodePoints(r.textData), *expressions_->generalRegex);
            } catch (const boost::regex_error& e) {
                text = GeneralMatchGaveUp("regex_error", e.what());
            } catch (const std::runtime_error& e) {
                text = GeneralMatchGaveUp("runtime_error", e.what());
            }
        } else {
            text = expressions_->generalMatch.matches(r.textData);
        }
        ROW_DIAGNOSTIC << "textmatch: " << (text ? "true" : "false");
        if (text == generalMatchExclude_) return false;

        // The session predicate has already applied the user list and the database filter, unless the list holds
        // patterns, which only the user test below applies.
        if (usesExtendedEvents_ && userFilterOnServer_ && userPatterns_.empty()) return true;

        const bool user = UserMatch(expressions_->userPatterns, r.loginName, loginSet_);
        ROW_DIAGNOSTIC << "usermatch:" << (user ? "true" : "false");
        if (user == userExclude_) return false;

        if (databaseFilter_.empty() || r.databaseName[0] == 0) return true;
        // Database names compare as SQL Server compares them by default, without regard to case.
        const std::vector<std::string>& databases = expressions_->foldedDatabases;
        const bool listed =
            std::find(databases.begin(), databases.end(), foldedName<char>(r.databaseName)) != databases.end();
        return databaseInclude_ ? listed : !listed;
    }();
    if (!matches) ++ignoredRows_;
    return matches;
}

// The expression gave up on this row, and the row passes the general match. An expression that gives up on one row
// gives up on every row like it: one line per objective, and a count, rather than a line for every row.
bool CSQLConnector::GeneralMatchGaveUp(const char* kind, const char* error)
{
    if (generalMatchFailures_++ == 0) {
        VLOG(Vexil::Severity::error, channel)
            << "textmatch: threw exception " << kind << " : " << generalMatch_ << " : " << error;
        VLOG(Vexil::Severity::warning, channel)
            << "textmatch: further rows that the general match of audit policy " << objectiveNumber_
            << " gives up on pass it too, and are counted rather than logged";
    }
    return !generalMatchExclude_;
}

void CSQLConnector::ReportGeneralMatchFailures()
{
    if (generalMatchFailures_ == generalMatchFailuresReported_) return;
    VLOG(Vexil::Severity::warning, channel)
        << "textmatch: the general match of audit policy " << objectiveNumber_ << " gave up on "
        << generalMatchFailures_ << " row(s), which passed it : " << generalMatch_;
    generalMatchFailuresReported_ = generalMatchFailures_;
}

bool CSQLConnector::IsOwnConnectionRow() const
{
    const CurrentRow& r = *row_;
    if (ownLogin_.empty() || std::string(r.applicationName) != applicationName) return false;
    // The login the session began with: a statement run as the agent's login (EXECUTE AS) stays its user's.
    std::string login;
    if (usesExtendedEvents_) {
        login = GetSPID();  // the session's server principal
    } else {
        login = r.sessionLoginName[0] ? r.sessionLoginName : r.loginName;
    }
    return Vexil::foldCase(login) == Vexil::foldCase(ownLogin_);
}

bool CSQLConnector::UserMatch(const std::string& patterns, const std::string& login, const LoginSet& logins) const
{
    return UserMatch(WildcardList(patterns, false), login, logins);
}

bool CSQLConnector::UserMatch(const WildcardList& patterns, const std::string& login, const LoginSet& logins) const
{
    // An empty list matches nobody: as the exclude list it then is, it admits every user.
    if (patterns.patterns().empty() && logins.empty()) return false;
    if (!patterns.patterns().empty() && patterns.matches(login)) return true;
    if (logins.empty()) return false;
    auto it = logins.find(foldedName<char16_t>(login));
    // Notices (value 0) explain failed lookups; they never stand for a login.
    return it != logins.end() && it->second != 0;
}

std::int32_t CSQLConnector::GroupCheckAndEnum(LoginSet* logins)
{
    if (!logins) {
        logins = &loginSet_;
        groupCheckMode_ = false;
    }
    LoginSet& set = *logins;
    set.clear();
    userPatterns_.clear();
    // The row test's compiled list follows the text however the expansion ends.
    struct Compile {
        CSQLConnector& c;
        ~Compile() { c.expressions_->userPatterns = WildcardList(c.userPatterns_, false); }
    } compile{*this};

    const std::string& list = userFilter_;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        std::string item =
            trimBlanks(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (item.empty()) continue;

        const bool role = item.size() >= 2 && item.front() == '{' && item.back() == '}';
        const bool group = item.size() >= 2 && item.front() == '[' && item.back() == ']';
        if (role || group) {
            const std::u16string reference = Vexil::toWide(item.substr(1, item.size() - 2)).substr(0, maxWideItem);
            LoginSet visited;
            if (role) {
                VLOG(Vexil::Severity::debug, channel) << "role found - " << Vexil::toNarrow(reference);
                RoleEval(*this, reference, set, visited);
            } else {
                GroupEval(*this, reference, set, visited);
            }
            continue;
        }

        bool excluded = false;
        if (item[0] == '^') {
            VLOG(Vexil::Severity::debug, channel) << "DMM: GroupCheckAndEnum " << item << " - IS FALSE MATCH";
            item.erase(0, 1);
            excluded = true;
            if (item.empty()) continue;
        }
        const bool wildcard = item.find_first_of("*?") != std::string::npos;
        if (!wildcard && !excluded) {
            std::u16string wide = Vexil::toWide(item).substr(0, maxWideItem);
            toLowerWide(wide);
            set[wide] = 1;
            continue;
        }
        // Wildcard patterns, and excluded plain names, are matched as whole-text expressions.
        if (groupCheckMode_) set[Vexil::toWide((excluded ? "^" : "") + item).substr(0, maxWideItem)] = 1;
        std::string expression = (excluded ? "!" : "") + Vexil::wildcardToRegex(item, 0);
        std::string joined = userPatterns_.empty() ? expression : userPatterns_ + "," + expression;
        if (joined.size() > maxUserFilter) {
            // A cut expression would match something else; the item is left out, and said so.
            VLOG(Vexil::Severity::warning, channel) << "User patterns longer than " << maxUserFilter
                                                    << " characters, item not used: " << item;
            continue;
        }
        userPatterns_ = joined;
    }

    if (excludeServiceAccount_ != 0 && !serviceAccount_.empty()) {
        std::u16string account = serviceAccount_;
        toLowerWide(account);
        if (userExclude_) {
            set[account] = 1;
        } else {
            set.erase(account);
        }
    }

    if (!userFilterOnServer_ || logins == &serverLoginSet_) return 0;
    for (const auto& [login, value] : set) {
        if (value == 0 || serverLoginSet_.count(login)) continue;
        if (versionMajor_ != 8) return 2;
        // An include list with patterns has no login filter on the server: it would drop whom the patterns admit.
        if (!userExclude_ && !userPatterns_.empty()) {
            serverLoginSet_[login] = 1;
            continue;
        }
        // SQL Server 2000 can extend the running trace's login filter.
        const int logical = !serverLoginSet_.empty() && !userExclude_ ? 1 : 0;
        const int comparison = userExclude_ ? 7 : 6;
        std::string error;
        int rc = ExecuteWithParameters(controlStatement_, addLoginFilter,
                                       {SqlParameter::Int(traceId_), SqlParameter::Int(logical),
                                        SqlParameter::Int(comparison),
                                        SqlParameter::Text(LikeLiteral(Vexil::toNarrow(login)))},
                                       "Adding new user filter", &error);
        if (rc != 0) {
            VLOG(Vexil::Severity::error, channel) << error;
        } else {
            serverLoginSet_[login] = 1;
        }
    }
    for (const auto& [login, value] : serverLoginSet_)
        if (value != 0 && !set.count(login)) return 2;
    return 0;
}

std::int64_t CSQLConnector::GetEventSequence() const { return row_->eventSequence; }
const char* CSQLConnector::GetTextData() const { return row_->textData; }
const char* CSQLConnector::GetLoginName() const { return row_->loginName; }
const char* CSQLConnector::GetNTUserName() const { return row_->ntUserName; }
const char* CSQLConnector::GetSessionLoginName() const { return row_->sessionLoginName; }
const char* CSQLConnector::GetDatabaseName() const { return row_->databaseName; }
const char* CSQLConnector::GetObjectName() const { return row_->objectName; }
const char* CSQLConnector::GetRoleName() const { return row_->roleName; }
const char* CSQLConnector::GetTargetUserName() const { return row_->targetUserName; }
const char* CSQLConnector::GetDBUserName() const { return row_->dbUserName; }
const char* CSQLConnector::GetTargetLoginName() const { return row_->targetLoginName; }
const char* CSQLConnector::GetHostName() const { return row_->hostName; }
const char* CSQLConnector::GetApplicationName() const { return row_->applicationName; }
const char* CSQLConnector::GetStartTime() const { return row_->startTime; }
std::int64_t CSQLConnector::GetPermissions() const { return row_->permissions; }
std::int32_t CSQLConnector::GetSuccess() const { return row_->success; }
std::int32_t CSQLConnector::GetError() const { return row_->error; }
std::int64_t CSQLConnector::GetTransactionID() const { return row_->transactionId; }

const char* CSQLConnector::GetInstanceDatabase()
{
    instanceDatabase_ = (instanceName_ + "/" + row_->databaseName).substr(0, 771);
    return instanceDatabase_.c_str();
}

void CSQLConnector::SetDatabaseFilter(bool include, const std::string& list)
{
    databaseInclude_ = include;
    databaseFilter_.clear();
    expressions_->foldedDatabases.clear();
    if (list.empty()) return;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        databaseFilter_.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
        expressions_->foldedDatabases.push_back(Vexil::foldCase(databaseFilter_.back()));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

std::string CSQLConnector::GetErrorString()
{
    if (row_->error == 0 || !errorTextStatement_) return std::string();
    if (const auto known = errorTexts_.find(row_->error); known != errorTexts_.end()) return known->second;
    SQLFreeStmt(errorTextStatement_, SQL_CLOSE);
    SQLRETURN rc = Await(errorTextStatement_, [&] { return SQLExecute(errorTextStatement_); });
    if (LogError(rc, "EventErrorString (execute)", errorTextStatement_, false, SQL_HANDLE_STMT) != 0)
        return std::string();
    row_->errorString[0] = 0;
    row_->errorStringIndicator = 0;
    rc = Await(errorTextStatement_, [&] { return SQLFetch(errorTextStatement_); });
    std::string text;
    if (rc != SQL_ERROR && rc != SQL_INVALID_HANDLE && rc != SQL_NO_DATA && row_->errorStringIndicator != SQL_NULL_DATA)
        text = row_->errorString;
    SQLFreeStmt(errorTextStatement_, SQL_CLOSE);
    // A failed lookup is tried again at the next row. The texts kept are bounded; a row rarely carries an error.
    constexpr std::size_t kept = 4096;
    if (rc != SQL_ERROR && rc != SQL_INVALID_HANDLE && errorTexts_.size() < kept) errorTexts_.emplace(row_->error, text);
    return text;
}
