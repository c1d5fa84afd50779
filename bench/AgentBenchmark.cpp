// The running agent end to end: VexilMSSQL in the foreground with the demo's default settings, the scripted driver
// offering every row of its stream at once (as a busy server's trace holds them, read in one result), and a TCP
// destination to a counting sink; with the demo's file destination beside it, or alone. Each row prints the rows a
// second delivered to the sink (from its first line to its last), the agent's peak resident size and, with the file,
// how many of the rows the file kept. Several programs (an older build beside the current one) are measured in
// alternated rounds of the same run, so that they share the machine's state.

#include "bench/BenchSupport.h"
#include "tests/AgentProcess.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Vexil::bench::CountingSink;
using Vexil::test::AgentProcess;
using Vexil::test::ChildProcess;

const char* const usage =
    "usage: vexil_bench_agent [--rows N] [--seconds S] [--rounds N] [--cpu N|none] [--wirings LIST]\n"
    "                         [--program PATH]...\n"
    "  --rows N        rows the scripted stream offers at once (default 200000)\n"
    "  --seconds S     longest measurement from the first delivered line (default 30)\n"
    "  --rounds N      rounds of alternated rows (default 3); the median of each row is printed\n"
    "  --cpu N|none    runs the agent on this one processor (default: the last one)\n"
    "  --wirings LIST  comma-separated: tcp (TCP destination alone), tcp+file (and the demo's file destination)\n"
    "                  (default tcp,tcp+file)\n"
    "  --program PATH  the agent program to measure; may be given more than once (default: the one built here)\n";

struct Options {
    long long rows = 200000;
    double seconds = 30;
    int rounds = 3;
    std::string cpu = std::to_string(std::max(1u, std::thread::hardware_concurrency()) - 1);
    std::vector<std::string> wirings = {"tcp", "tcp+file"};
    std::vector<std::string> programs;
};

struct Figures {
    double rowsPerSecond = 0;
    double peakMiB = 0;
    double fileKept = -1;  // share of the rows in the file; below 0 without one
    std::uint64_t delivered = 0;
    bool complete = false;
};

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= text.size();) {
        const auto comma = std::min(text.find(',', start), text.size());
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

Figures measure(const Options& options, const std::string& program, const std::string& wiring)
{
    AgentProcess agent;
    // Every row at once, answered in one result, as fn_trace_gettable answers a busy server's trace: the stream's
    // clock starts a second before the agent, so that all its rows are made by the first read (a clock started at
    // that read would offer only the rows of its first microseconds).
    agent.writeScript(options.rows, 1e9, Vexil::test::nowSeconds() - 1, {}, options.rows);
    CountingSink sink;
    std::vector<std::string> args = {"--syslog", "127.0.0.1:" + std::to_string(sink.port())};
    const bool file = wiring == "tcp+file";
    if (!file) args.insert(args.end(), {"--file", "off"});
    if (agent.configure(args) != 0) throw std::runtime_error("the demo configuration failed");

    std::vector<std::string> argv;
    if (options.cpu != "none") argv = {"/usr/bin/taskset", "-c", options.cpu};
    argv.insert(argv.end(), {program, "-c"});
    ChildProcess process(argv, agent.environment(), agent.work.file("agent.log"));

    Figures figures;
    const auto startLimit = Clock::now() + std::chrono::seconds(60);
    while (sink.lines() == 0 && Clock::now() < startLimit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t firstLines = sink.lines();
    if (firstLines == 0) {
        const std::string log = agent.agentLog();
        std::fprintf(stderr, "%s: no line arrived; the end of its log:\n%s\n", program.c_str(),
                     log.substr(log.size() - std::min<std::size_t>(log.size(), 3000)).c_str());
    }
    const auto first = Clock::now();
    const auto limit = first + std::chrono::duration<double>(options.seconds);
    const auto wanted = static_cast<std::uint64_t>(options.rows);
    while (firstLines != 0 && sink.lines() < wanted && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto last = Clock::now();
    figures.delivered = sink.lines();
    figures.complete = figures.delivered >= wanted;
    const double elapsed = std::chrono::duration<double>(last - first).count();
    if (elapsed > 0) figures.rowsPerSecond = static_cast<double>(figures.delivered - firstLines) / elapsed;
    figures.peakMiB = Vexil::bench::peakResidentMiB(process.pid());

    process.signal(SIGTERM);
    if (!process.wait(std::chrono::seconds(60))) {
        process.signal(SIGKILL);
        process.wait(std::chrono::seconds(10));
    }
    if (file && figures.complete) {
        figures.fileKept = static_cast<double>(agent.eventLines().size()) / static_cast<double>(options.rows);
    }
    return figures;
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (name == "--rows") {
            options.rows = std::stoll(value);
        } else if (name == "--seconds") {
            options.seconds = std::stod(value);
        } else if (name == "--rounds") {
            options.rounds = std::max(1, std::stoi(value));
        } else if (name == "--cpu") {
            options.cpu = value;
        } else if (name == "--wirings") {
            options.wirings = split(value);
        } else if (name == "--program") {
            options.programs.push_back(value);
        } else {
            return false;
        }
    }
    if (options.programs.empty()) options.programs.push_back(VEXIL_AGENT_PROGRAM);
    return options.rows > 0 && options.seconds > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        if (!parse(argc, argv, options)) {
            std::fputs(usage, stderr);
            return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n%s", error.what(), usage);
        return 2;
    }
    std::printf("%lld rows offered at once, default settings, JSON to a TCP sink on 127.0.0.1, %d rounds, agent on %s\n",
                options.rows, options.rounds, options.cpu == "none" ? "any processor" : ("processor " + options.cpu).c_str());
    struct Row {
        std::vector<double> rates, peaks, kept;
        std::uint64_t fewest = ~std::uint64_t{0};
    };
    std::map<std::pair<std::string, std::string>, Row> rows;
    try {
        for (int round = 0; round < options.rounds; ++round) {
            for (const auto& wiring : options.wirings) {
                for (const auto& program : options.programs) {
                    const Figures figures = measure(options, program, wiring);
                    Row& row = rows[{wiring, program}];
                    row.rates.push_back(figures.rowsPerSecond);
                    row.peaks.push_back(figures.peakMiB);
                    if (figures.fileKept >= 0) row.kept.push_back(figures.fileKept);
                    row.fewest = std::min(row.fewest, figures.delivered);
                }
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vexil_bench_agent: %s\n", error.what());
        return 1;
    }
    for (const auto& wiring : options.wirings) {
        std::printf("%s\n", wiring == "tcp" ? "TCP destination alone" : "TCP destination and the demo's file destination");
        for (const auto& program : options.programs) {
            const Row& row = rows[{wiring, program}];
            std::printf("  %s\n    rows/s delivered  median %.0f  min %.0f  max %.0f   peak resident size median %.1f MiB",
                        program.c_str(), median(row.rates), *std::min_element(row.rates.begin(), row.rates.end()),
                        *std::max_element(row.rates.begin(), row.rates.end()), median(row.peaks));
            if (row.fewest < static_cast<std::uint64_t>(options.rows))
                std::printf("   (time limit reached: %llu of %lld rows in the slowest round)",
                            static_cast<unsigned long long>(row.fewest), options.rows);
            if (!row.kept.empty()) std::printf("   file kept median %.1f%% of the rows", 100 * median(row.kept));
            std::printf("\n");
        }
    }
    return 0;
}
