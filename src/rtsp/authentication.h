// Answers to a camera's 401: Basic and Digest (RFC 2617, MD5 and MD5-sess, qop "auth" or
// none). Digest is chosen whenever the camera offers it, so the password does not travel.
#ifndef VDZ_RTSP_AUTHENTICATION_H
#define VDZ_RTSP_AUTHENTICATION_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtsp {

struct Challenge {
    enum class Scheme { Basic, Digest, Other };
    Scheme scheme = Scheme::Other;
    std::string realm;
    std::string nonce;
    std::string opaque;
    std::string algorithm;  // as given; empty means MD5
    std::vector<std::string> qop;
    bool stale = false;
};

// One WWW-Authenticate value; nullopt when it does not parse.
std::optional<Challenge> parse_challenge(std::string_view header);

// The 32 lower-case hex digits of MD5 over the text.
std::string md5_hex(std::string_view text);

class Authenticator {
public:
    Authenticator(std::string user, std::string password);

    enum class Verdict { Retry, Refused, Unsupported };
    // Takes the WWW-Authenticate values of a 401. Retry: the request may go again with
    // authorization(); Refused: the credentials were already sent for this challenge and
    // the camera did not take them; Unsupported: no scheme offered is one this reader has.
    Verdict challenged(const std::vector<const std::string*>& headers);
    // The Authorization header value for the request, or empty before any challenge.
    std::string authorization(std::string_view method, std::string_view uri);
    // For Digest with qop, the client nonce is fixed by a test; random otherwise.
    void set_client_nonce(std::string nonce) { clientNonce = std::move(nonce); }

private:
    std::string digest(std::string_view method, std::string_view uri);

    std::string user;
    std::string password;
    std::optional<Challenge> challenge;
    bool sentForChallenge = false;
    uint32_t nonceCount = 0;
    std::string clientNonce;
};

}  // namespace rtsp

#endif
