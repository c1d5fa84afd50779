#pragma once
// curl as the console's browser over HTTPS, with a cookie jar of its own.

#include "web/agent/tests/ConsoleFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace Vexil::test
{

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    std::string header(const std::string& name) const
    {
        std::smatch m;
        if (std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return m[1];
        return "";
    }
};

class Curl
{
public:
    static constexpr const char* anyCertificate = "*";

    explicit Curl(const ConsoleServer& server) : Curl(server.port(), ConsoleCertificate::get().caFile()) {}
    // A console on this loopback port whose certificate the CA file vouches for as "localhost"; with anyCertificate
    // whatever certificate it shows, or, given the base64 SHA-256 of a public key, only a certificate of that key.
    Curl(std::string port, std::string caFile, std::string pinnedKey = "")
        : port_(std::move(port)), caFile_(std::move(caFile)), pinnedKey_(std::move(pinnedKey))
    {
    }

    Answer request(const std::string& path, std::vector<std::string> extra = {}, bool mayFailToSend = false)
    {
        // A console page may wait up to 30 seconds for SQL Server before it answers.
        std::vector<std::string> argv{"curl",     "-sS",          "-i", "--max-time", "60", "--resolve",
                                      "localhost:" + port_ + ":127.0.0.1", "--cookie", jar_.file("jar"),
                                      "--cookie-jar", jar_.file("jar")};
        // The agent's own generated certificate names no host: those tests check it by its fingerprint instead.
        if (caFile_ == anyCertificate)
            argv.push_back("--insecure");
        else
            argv.insert(argv.end(), {"--cacert", caFile_});
        if (!pinnedKey_.empty()) argv.insert(argv.end(), {"--pinnedpubkey", "sha256//" + pinnedKey_});
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("https://localhost:" + port_ + path);
        const auto r = runProcess(argv, "", std::chrono::seconds(90));
        // A refusal of an announced body comes before curl has sent it all: it then reports the broken pipe.
        if (!(mayFailToSend && r.exitCode == 55)) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
        Answer a;
        const auto end = r.out.find("\r\n\r\n");
        a.head = r.out.substr(0, end == std::string::npos ? r.out.size() : end + 2);
        a.body = end == std::string::npos ? "" : r.out.substr(end + 4);
        std::sscanf(r.out.c_str(), "HTTP/%*s %d", &a.status);
        return a;
    }
    Answer post(const std::string& path, const std::string& form, std::vector<std::string> extra = {})
    {
        extra.insert(extra.end(), {"--data", form});
        return request(path, extra);
    }
    static std::string nonceIn(const std::string& page)
    {
        std::smatch m;
        std::regex_search(page, m, std::regex("name=\"nonce\" value=\"([0-9a-f-]{36})\""));
        return m.empty() ? "" : m[1].str();
    }
    // The nonce of the page's form (a hidden input with the id "nonce").
    static std::string formNonceIn(const std::string& page)
    {
        std::smatch m;
        std::regex_search(page, m, std::regex("id=\"nonce\"  value=\"([0-9a-f-]{36})\""));
        return m.empty() ? "" : m[1].str();
    }
    Answer login()
    {
        const std::string nonce = nonceIn(request("/auth/login").body);
        return post("/auth/validate", "username=vexil&password=" + std::string("Corr3ct+horse%21") + "&nonce=" + nonce);
    }

private:
    std::string port_;
    std::string caFile_;
    std::string pinnedKey_;
    TempDir jar_;
};

} // namespace Vexil::test
