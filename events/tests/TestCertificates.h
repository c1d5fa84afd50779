#pragma once
// Certificates of TLS collectors, made once per test program with openssl.

#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Vexil::test {

inline void runOpenssl(const std::vector<std::string>& argv)
{
    const auto result = runProcess(argv);
    ASSERT_EQ(result.exitCode, 0) << argv[1] << ": " << result.err;
}

// Two test CAs and collector certificates signed by the first: one naming 127.0.0.1 and localhost, one naming
// another host.
// Also the 2048- and 3072-bit Diffie-Hellman groups as openssl knows them ("modp_2048.pem", "modp_3072.pem").
class Certificates {
public:
    Certificates()
    {
        for (const std::string ca : {"caA", "caB"}) {
            runOpenssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", file(ca + ".key"), "-out", file(ca + ".pem"), "-subj", "/CN=Test " + ca, "-days", "2"});
        }
        runOpenssl({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", file("collector.key"), "-out", file("collector.csr"), "-subj", "/CN=collector"});
        sign("good", "subjectAltName=IP:127.0.0.1,DNS:localhost\n", "1");
        sign("wrong", "subjectAltName=DNS:other.example\n", "2");
        for (const std::string group : {"modp_2048", "modp_3072"}) {
            runOpenssl({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:" + group, "-out",
                        file(group + ".pem")});
        }
    }

    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    void sign(const std::string& name, const std::string& extensions, const std::string& serial)
    {
        writeFile(file(name + ".ext"), extensions);
        runOpenssl({"openssl", "x509", "-req", "-in", file("collector.csr"), "-CA", file("caA.pem"), "-CAkey",
                    file("caA.key"), "-set_serial", serial, "-days", "2", "-extfile", file(name + ".ext"), "-out",
                    file(name + ".pem")});
    }

    TempDir dir_;
};

inline const Certificates& certificates()
{
    static const auto made = std::make_unique<Certificates>();
    return *made;
}

}  // namespace Vexil::test
