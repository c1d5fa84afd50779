// Export of a large registry key while another process writes to the same store: the export's time per 10,000
// values, and what the writer saw meanwhile (writes done, refused, the slowest one). The same export without a
// writer is the baseline of the run.
//
//   vexil_bench_registry_export [values]

#include "common/platform/RegistryStore.h"
#include "tools/RegistryTool.h"

#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using Vexil::RegistryStore;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Times one run of the tool's export of HKLM\SOFTWARE\Big into the file, including writing that
// file; a non-zero return ends the whole program with status 1, so a failed export never yields a
// figure.
double exportSeconds(const std::string& file)
{
    std::ostringstream out, err;
    const auto start = Clock::now();
    const int rc = Vexil::RegistryTool().run({"export", "HKLM\\SOFTWARE\\Big", file, "/y"}, out, err);
    const double seconds = secondsSince(start);
    if (rc != 0) {
        std::fprintf(stderr, "export failed: %s\n", err.str().c_str());
        std::exit(1);
    }
    return seconds;
}

// Crosses the report pipe as raw bytes, which works because parent and child are the same program
// after fork and share this layout.
struct WriterFigures {
    long written = 0;
    long refused = 0;
    double slowest = 0;
};

// The child: writes one value after the other, each a change of its own, until the parent closes the pipe.
[[noreturn]] void writeUntilTold(const std::string& path, int stop, int report)
{
    RegistryStore store(path);
    RegistryStore::KeyId root = 0, key = 0;
    if (store.rootKey("HKEY_LOCAL_MACHINE", root) != RegistryStore::Status::ok ||
        store.createKey(root, "SOFTWARE\\Writer", key) != RegistryStore::Status::ok)
        _exit(2);
    WriterFigures figures;
    char byte = 1;
    // The single byte tells the parent that the writer has its key and is about to write, so the
    // timed export starts only once writes are under way.
    if (::write(report, &byte, 1) != 1) _exit(2);  // under way
    for (long n = 0;; ++n) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(stop, &readable);
        timeval now{0, 0};
        // A zero timeout makes select a poll. The stop pipe turns readable (end of file) once the
        // parent closes its write end; the child closed its own copy, so only the parent's close
        // ends the loop.
        if (::select(stop + 1, &readable, nullptr, nullptr, &now) > 0) break;
        const auto start = Clock::now();
        // Names cycle through W0 to W999, so the writer's key never holds more than 1000 values
        // however long the export runs.
        const auto status = store.setValue(key, "W" + std::to_string(n % 1000), {4, std::string(4, 'x')});
        figures.slowest = std::max(figures.slowest, secondsSince(start));
        // Any status other than ok counts as refused, and the loop goes on writing.
        ++(status == RegistryStore::Status::ok ? figures.written : figures.refused);
    }
    if (::write(report, &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) _exit(2);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    const long values = argc > 1 ? std::atol(argv[1]) : 30000;
    char folder[] = "/tmp/vexil-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    ::setenv("VEXIL_SYSTEM_ROOT", folder, 1);
    ::setenv("VEXIL_HOST_NAME", "BENCH", 1);
    const std::string file = std::string(folder) + "/big.reg";
    const std::string path = RegistryStore::pathForHost("");
    {
        RegistryStore store(path);
        RegistryStore::KeyId root = 0, key = 0;
        store.rootKey("HKEY_LOCAL_MACHINE", root);
        // All the values go in under one transaction; a failed commit ends the run before any
        // export.
        RegistryStore::Transaction tx(store);
        store.createKey(root, "SOFTWARE\\Big", key);
        for (long n = 0; n < values; ++n) store.setValue(key, "Value" + std::to_string(n), {4, "1234"});
        if (tx.commit() != RegistryStore::Status::ok) return 1;
    }

    // The baseline is taken before the child exists, so nothing else writes to the store.
    const double alone = exportSeconds(file);

    int stop[2], report[2];
    if (::pipe(stop) != 0 || ::pipe(report) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(stop[1]);
        ::close(report[0]);
        writeUntilTold(path, stop[0], report[1]);
    }
    ::close(stop[0]);
    ::close(report[1]);
    char byte = 0;
    // Blocks until the child's under-way byte; end of file here (the child failed to open its key)
    // ends the run.
    if (::read(report[0], &byte, 1) != 1) return 1;
    const double together = exportSeconds(file);
    ::close(stop[1]);
    WriterFigures figures;
    // Blocks until the child writes its figures after seeing the stop; a child that exited early
    // gives a short read, so reported is false.
    const bool reported = ::read(report[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!reported) return 1;

    std::printf("values in the key:                 %ld\n", values);
    // Scaled to 10,000 values: 30000 values exported in 1.5 s print 0.5 s.
    std::printf("export alone:                      %.3f s (%.3f s per 10,000 values)\n", alone,
                alone * 10000 / values);
    std::printf("export while another process writes: %.3f s (%.3f s per 10,000 values, %.2f x alone)\n", together,
                together * 10000 / values, together / alone);
    std::printf("writes during the export:          %ld done, %ld refused, slowest %.3f s\n", figures.written,
                figures.refused, figures.slowest);
    std::filesystem::remove_all(folder);
    return 0;
}
