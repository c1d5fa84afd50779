#pragma once
// Makes OpenSSL's random generator fail for the life of the object, so that callers' error paths can be tested.

#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method is the only way to make the real generator fail
#include <openssl/rand.h>

namespace Vexil::test {

class FailingRandom {
public:
    FailingRandom() : saved_(RAND_get_rand_method())
    {
        static RAND_METHOD failing = {nullptr, [](unsigned char*, int) { return 0; }, nullptr, nullptr,
                                      [](unsigned char*, int) { return 0; }, [] { return 0; }};
        RAND_set_rand_method(&failing);
    }
    ~FailingRandom() { RAND_set_rand_method(saved_); }
    FailingRandom(const FailingRandom&) = delete;
    FailingRandom& operator=(const FailingRandom&) = delete;

private:
    const RAND_METHOD* saved_;
};

}  // namespace Vexil::test
