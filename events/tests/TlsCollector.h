/*
 * Runs openssl s_server on a loopback port as a test's TLS collector, serving a certificate made
 * by certificates() with the shared collector key. The constructor spawns it with standard input
 * on a pipe whose write end the object holds and with stdout and stderr in one file of its own
 * temporary directory, then waits for ACCEPT in that file. received() rereads the file on each
 * call; the destructor sends SIGTERM, reaps the child, then closes the pipe.
 */
#pragma once
// openssl s_server as a TLS collector for tests, started and stopped by process id.

#include "events/tests/TestCertificates.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace Vexil::test {

// openssl s_server on 127.0.0.1; what it receives is in its output. Its input stays open so that it keeps serving.
class TlsCollector {
public:
    // port 0: a free one.
    TlsCollector(const std::string& certificate, const std::vector<std::string>& extra = {}, std::uint16_t port = 0)
    {
        port_ = port != 0 ? port : Vexil::test::freeLoopbackPort();
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                         "-cert", Vexil::test::certificates().file(certificate + ".pem"), "-key",
                                         Vexil::test::certificates().file("collector.key")};
        // Extra s_server options follow the certificate and key.
        argv.insert(argv.end(), extra.begin(), extra.end());
        // These pointers point into argv's strings, so argv must stay alive until posix_spawn has
        // run.
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        int input[2];
        // Close-on-exec keeps the write end out of the child; only the read end reaches it, as
        // descriptor 0.
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        input_ = input[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Must come after the open of descriptor 1 so that stderr goes to the same file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        EXPECT_TRUE(Vexil::test::waitFor([&] { return received().find("ACCEPT") != std::string::npos; })) << received();
    }

    ~TlsCollector()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(input_);
    }

    std::uint16_t port() const { return port_; }
    std::string received() const { return Vexil::test::readFile(output()); }

private:
    std::string output() const { return dir_.file("out.txt"); }

    Vexil::test::TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int input_ = -1;
};

}  // namespace Vexil::test
