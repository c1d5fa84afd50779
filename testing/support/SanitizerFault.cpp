// A program with one sanitizer finding and exit code 0 (a leak in address-sanitizer builds, a data race in
// thread-sanitizer builds), for the test of the collection of children's sanitizer reports.

#include <thread>

namespace {
int shared = 0;
}

int main()
{
#if defined(__SANITIZE_THREAD__)
    std::thread other([] { shared = 1; });
    shared = 2;
    other.join();
#elif defined(__SANITIZE_ADDRESS__)
    volatile int* lost = new int[4];
    lost = nullptr;
    (void)lost;
#endif
    return shared == 3 ? 1 : 0;
}
