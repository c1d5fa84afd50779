#include "testing/support/SanitizerReports.h"

#include <gtest/gtest.h>

#include <csignal>

// Options of the test program's own sanitizers (children get theirs through the environment). An undefined-behaviour
// report must fail the test, not scroll past.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
#ifdef VEXIL_TSAN_SUPPRESSIONS
extern "C" const char* __tsan_default_options() { return "suppressions=" VEXIL_TSAN_SUPPRESSIONS; }
#endif

int main(int argc, char** argv)
{
    // A peer that goes away must fail the test, not kill the program.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    Vexil::test::collectChildSanitizerReports();
    return RUN_ALL_TESTS();
}
