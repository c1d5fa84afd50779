#pragma once
// Nonces of a form that the site checks without keeping them: the time the form was given and an HMAC-SHA256, under
// a key drawn when the site starts, over the form's purpose, that time and the id of the session the form was given
// to. The browser sends that id back as its cookie, so such a nonce still holds when a flood of new sessions has
// pushed the stored session out of the list. A nonce is taken once: the nonces taken are kept until they expire,
// bounded in number, and only posts that carry a valid nonce add to them. When they overflow, the oldest are
// forgotten and every nonce issued at or before them is refused from then on, so none can be taken twice.
//
//   FormToken tokens;                                             // throws when no random key can be drawn
//   page.setValue("NONCE", tokens.issue("login", session->getId(), now));
//   if (!tokens.take(posted, "login", cookieValue, now, 300)) refuse;

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace Vexil {

class FormToken {
public:
    FormToken();

    std::string issue(const std::string& purpose, const std::string& sessionId, std::int64_t now) const;
    // True for a nonce this site issued for that purpose and session id, at most lifetime seconds before now.
    bool verify(const std::string& token, const std::string& purpose, const std::string& sessionId, std::int64_t now,
                std::int64_t lifetime) const;

    // verify, true only the first time for a nonce.
    bool take(const std::string& token, const std::string& purpose, const std::string& sessionId, std::int64_t now,
              std::int64_t lifetime);

    static constexpr std::size_t takenLimit = 10000;

private:
    std::string mac(const std::string& purpose, const std::string& sessionId, const std::string& issued) const;

    std::array<unsigned char, 32> key_{};
    std::mutex mutex_;
    // Nonces taken (with the session id they were issued for), by the time they were issued.
    std::set<std::pair<std::int64_t, std::string>> taken_;
    // Nonces issued at or before this time are refused: some of those taken have been forgotten.
    std::int64_t floor_ = -1;
};

}  // namespace Vexil
