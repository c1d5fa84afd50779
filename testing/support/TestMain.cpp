#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    // A peer that goes away must fail the test, not kill the program.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
