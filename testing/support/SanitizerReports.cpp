#include "testing/support/SanitizerReports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXIL_SANITIZER_BUILD 1
#else
#define VEXIL_SANITIZER_BUILD 0
#endif

namespace Vexil::test {

namespace {

std::filesystem::path& reportFolder()
{
    static std::filesystem::path folder;
    return folder;
}

pid_t folderOwner = 0;

// At the program's end whether or not any test ran (a filter may select none); not in a forked child that exits.
void removeReportFolder()
{
    if (getpid() != folderOwner) return;
    std::error_code error;
    std::filesystem::remove_all(reportFolder(), error);
}

std::vector<std::filesystem::path> reportFiles()
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    if (reportFolder().empty()) return files;
    for (const auto& entry : std::filesystem::directory_iterator(reportFolder(), error))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

// Adds to the options the children inherit; the test program itself read its own at start-up. Of an option given
// twice the last one counts: an option the caller may set goes first (the caller's wins), one the collection
// depends on goes last.
void addOption(const char* variable, const std::string& option, bool callerWins = false)
{
    const char* current = std::getenv(variable);
    std::string value = option;
    if (current && *current) value = callerWins ? option + ":" + current : std::string(current) + ":" + option;
    setenv(variable, value.c_str(), 1);
}

// Names the test during which a child's report appeared, so a run of many tests shows where it came from.
class ReportWatcher : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& test) override
    {
        const auto files = reportFiles();
        if (files.size() > seen_)
            std::cerr << "[ sanitizer ] a child program wrote a report during " << test.test_suite_name() << "."
                      << test.name() << "\n";
        seen_ = files.size();
    }
    std::size_t seen_ = 0;
};

class ReportCheck : public testing::Environment {
public:
    void TearDown() override
    {
        for (const std::string& report : takeSanitizerReports())
            ADD_FAILURE() << "Sanitizer report of a child program:\n" << report;
    }
};

}  // namespace

bool sanitizerBuild() { return VEXIL_SANITIZER_BUILD != 0; }

int sanitizerSlowdown() { return VEXIL_SANITIZER_SLOWDOWN; }

void collectChildSanitizerReports()
{
    if (!sanitizerBuild()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "vexil-sanitizer-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::cerr << "[ sanitizer ] no folder for the children's reports\n";
        std::exit(1);
    }
    reportFolder() = pattern;
    folderOwner = getpid();
    std::atexit(removeReportFolder);
    const std::string logPath = "log_path=" + (reportFolder() / "report").string();
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) addOption(variable, logPath);
#ifdef VEXIL_TSAN_SUPPRESSIONS
    addOption("TSAN_OPTIONS", "suppressions=" VEXIL_TSAN_SUPPRESSIONS, true);
#endif
    testing::UnitTest::GetInstance()->listeners().Append(new ReportWatcher);
    testing::AddGlobalTestEnvironment(new ReportCheck);
}

std::vector<std::string> takeSanitizerReports()
{
    std::vector<std::string> reports;
    for (const auto& file : reportFiles()) {
        std::ifstream in(file);
        std::ostringstream text;
        text << file.filename().string() << ":\n" << in.rdbuf();
        reports.push_back(text.str());
        std::error_code error;
        std::filesystem::remove(file, error);
    }
    return reports;
}

}  // namespace Vexil::test
