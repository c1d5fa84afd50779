#pragma once
// curl as the console's browser over HTTPS, with a cookie jar of its own.

#include "web/agent/tests/ConsoleFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace Vexil::test
{

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    // The first header of that name (in any case). Plain text search, no std::regex: flooding tests call it on many
    // threads, and the regex compiler's shared character tables are filled without a lock.
    std::string header(const std::string& name) const
    {
        const auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                      std::tolower(static_cast<unsigned char>(b)); };
        for (std::size_t line = head.find("\r\n"); line != std::string::npos; line = head.find("\r\n", line + 2)) {
            const std::size_t start = line + 2;
            const std::size_t end = head.find("\r\n", start);
            if (end == std::string::npos) break;
            if (end - start < name.size() + 2 || head.compare(start + name.size(), 2, ": ") != 0) continue;
            if (!std::equal(name.begin(), name.end(), head.begin() + static_cast<std::ptrdiff_t>(start), same)) continue;
            return head.substr(start + name.size() + 2, end - start - name.size() - 2);
        }
        return "";
    }
};

class Curl
{
    // The 36 characters of a UUID (digits, a-f and dashes) that follow the marker, or "".
    static std::string uuidAfter(const std::string& page, const std::string& marker)
    {
        const std::size_t at = page.find(marker);
        if (at == std::string::npos || page.size() < at + marker.size() + 36) return "";
        std::string uuid = page.substr(at + marker.size(), 36);
        const bool valid = std::all_of(uuid.begin(), uuid.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
        });
        return valid && page.compare(at + marker.size() + 36, 1, "\"") == 0 ? uuid : "";
    }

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
        if (!(mayFailToSend && r.exitCode == 55) && !mayFail) {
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
    static std::string nonceIn(const std::string& page) { return uuidAfter(page, "name=\"nonce\" value=\""); }
    // The nonce of the page's form (a hidden input with the id "nonce").
    static std::string formNonceIn(const std::string& page) { return uuidAfter(page, "id=\"nonce\"  value=\""); }
    Answer login()
    {
        const std::string nonce = nonceIn(request("/auth/login").body);
        return post("/auth/validate", "username=vexil&password=" + std::string("Corr3ct+horse%21") + "&nonce=" + nonce);
    }

    // A console that may be down (restarting) for a request: its failure is an answer of status 0, not a test's.
    bool mayFail = false;

private:
    std::string port_;
    std::string caFile_;
    std::string pinnedKey_;
    TempDir jar_;
};

} // namespace Vexil::test
