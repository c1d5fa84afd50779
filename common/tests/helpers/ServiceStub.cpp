// A service process for the control manager's tests: reports RUNNING, appends every control it receives to
// <STUB_DIR>/controls and ends after STOP or SHUTDOWN, reporting STOPPED (and then, as the agent does, pausing
// STUB_EXIT_PAUSE_MS milliseconds before it exits). STUB_REGISTER_DELAY_MS holds its handler back that long; the
// service's thread writes <STUB_DIR>/started first. With STUB_MAIN_ENDS_FIRST the main thread ends before that pause
// and another thread ends the process after it: the process shows as a zombie while it still runs, as one does whose
// last threads are still ending.
//   ServiceStub                  run as the service
//   ServiceStub --later NAME MS  ask for NAME to be started after MS milliseconds, then end

#include "common/platform/ServiceControl.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

std::atomic<bool> stopped{false};
std::uintptr_t handle = 0;

std::string stubFile(const char* name)
{
    const char* dir = std::getenv("STUB_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

void record(std::uint32_t control)
{
    std::ofstream(stubFile("controls"), std::ios::app) << control << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (const int helper = Vexil::ServiceControlManager::runHelperIfAsked(argc, argv); helper >= 0) return helper;
    if (argc == 4 && std::strcmp(argv[1], "--later") == 0)
        return Vexil::ServiceControlManager::startServiceLater(argv[2], std::chrono::milliseconds(std::atol(argv[3])))
                   ? 0
                   : 1;
    const bool dispatched = Vexil::ServiceDispatcher::run("Stub", [] {
        std::ofstream(stubFile("started")) << "1\n";
        if (const char* delay = std::getenv("STUB_REGISTER_DELAY_MS"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));
        handle = Vexil::ServiceDispatcher::registerHandler("Stub", [](std::uint32_t control) {
            record(control);
            if (control == Vexil::SERVICE_CONTROL_STOP || control == Vexil::SERVICE_CONTROL_SHUTDOWN) stopped = true;
        });
        Vexil::ServiceStatus status;
        status.currentState = Vexil::SERVICE_RUNNING;
        Vexil::ServiceDispatcher::setStatus(handle, status);
        while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status.currentState = Vexil::SERVICE_STOPPED;
        Vexil::ServiceDispatcher::setStatus(handle, status);
    });
    const char* pause = std::getenv("STUB_EXIT_PAUSE_MS");
    const auto ending = [pause, dispatched] {
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(pause)));
        return dispatched ? 0 : 3;
    };
    if (std::getenv("STUB_MAIN_ENDS_FIRST")) {
        std::thread([ending] { std::exit(ending()); }).detach();
        pthread_exit(nullptr);
    }
    return ending();
}
