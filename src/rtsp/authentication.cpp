/*
 * Turns a camera's 401 into the Authorization value for the next request. A header's text is split
 * into a scheme and its parameters, offers that cannot be answered are dropped, and the chosen one
 * is kept in the Authenticator. authorization() has to follow challenged(): it builds its value
 * from that stored challenge and notes that credentials went out, which is how a further 401 is
 * recognised as a refusal. The nonce count runs on from request to request and starts over with a
 * newly accepted challenge, while the client nonce stays.
 */
#include "rtsp/authentication.h"

#include <nettle/md5.h>

#include <cstdio>
#include <random>

#include "rtsp/text_fields.h"

namespace rtsp {

namespace {

// Parameters "name=value" or name="quoted, value" separated by commas.
std::vector<std::pair<std::string, std::string>> challenge_parameters(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) {
            ++i;
        }
        const size_t nameStart = i;
        while (i < text.size() && text[i] != '=' && text[i] != ',') {
            ++i;
        }
        // Names are lowered here because parse_challenge() compares them exactly.
        std::string name = lowered(trimmed(text.substr(nameStart, i - nameStart)));
        std::string value;
        if (i < text.size() && text[i] == '=') {
            ++i;
            while (i < text.size() && text[i] == ' ') {
                ++i;
            }
            if (i < text.size() && text[i] == '"') {
                ++i;
                while (i < text.size() && text[i] != '"') {
                    // The character after a backslash is taken literally, so an escaped quote does
                    // not end the value.
                    if (text[i] == '\\' && i + 1 < text.size()) {
                        ++i;
                    }
                    value += text[i++];
                }
                // When the closing quote is missing, this leaves i one past the end, which the
                // outer loop's comparison still stops.
                ++i;  // the closing quote
            } else {
                const size_t valueStart = i;
                while (i < text.size() && text[i] != ',') {
                    ++i;
                }
                value = std::string(trimmed(text.substr(valueStart, i - valueStart)));
            }
        }
        if (!name.empty()) {
            out.emplace_back(std::move(name), std::move(value));
        }
    }
    return out;
}

// An empty algorithm counts as MD5. This test also limits what digest() later writes unquoted to
// these two words.
bool md5_family(const Challenge& challenge)
{
    return challenge.algorithm.empty() || equals_ignoring_case(challenge.algorithm, "MD5") ||
           equals_ignoring_case(challenge.algorithm, "MD5-sess");
}

bool offers_auth_qop(const Challenge& challenge)
{
    for (const auto& qop : challenge.qop) {
        if (equals_ignoring_case(qop, "auth")) {
            return true;
        }
    }
    return false;
}

// Text that goes back into a header of ours: a line end or other control byte in it would
// let the camera, or an address, write headers of its own into our requests.
bool fit_for_header(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Basic needs nothing from the challenge. For Digest, an empty qop list selects the response form
// without a count, but a list that lacks auth, such as auth-int alone, leaves no form that
// digest() can build. Realm, nonce and opaque are checked because digest() sends them back.
bool usable(const Challenge& challenge)
{
    if (challenge.scheme == Challenge::Scheme::Basic) {
        return true;
    }
    return challenge.scheme == Challenge::Scheme::Digest && !challenge.nonce.empty() && md5_family(challenge) &&
           (challenge.qop.empty() || offers_auth_qop(challenge)) && fit_for_header(challenge.realm) &&
           fit_for_header(challenge.nonce) && fit_for_header(challenge.opaque);
}

// Two draws of 32 bits fill 8 bytes, highest first, which become 16 hex digits.
std::string random_client_nonce()
{
    std::random_device device;
    const uint64_t value = static_cast<uint64_t>(device()) << 32 | device();
    const uint8_t bytes[8] = {
        static_cast<uint8_t>(value >> 56), static_cast<uint8_t>(value >> 48), static_cast<uint8_t>(value >> 40),
        static_cast<uint8_t>(value >> 32), static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
        static_cast<uint8_t>(value >> 8),  static_cast<uint8_t>(value)};
    return hex_encoded(bytes, sizeof bytes);
}

// A quoted-string value: a quote or backslash in it is escaped.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

// An unknown scheme still gives a Challenge, with scheme Other, which usable() turns down later;
// only a header that is empty after trimming gives nullopt. A scheme with no space behind it has
// no parameters.
std::optional<Challenge> parse_challenge(std::string_view header)
{
    header = trimmed(header);
    const size_t space = header.find(' ');
    const std::string_view scheme = header.substr(0, space);
    Challenge challenge;
    if (equals_ignoring_case(scheme, "Basic")) {
        challenge.scheme = Challenge::Scheme::Basic;
    } else if (equals_ignoring_case(scheme, "Digest")) {
        challenge.scheme = Challenge::Scheme::Digest;
    } else if (scheme.empty()) {
        return std::nullopt;
    }
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : header.substr(space + 1);
    for (auto& [name, value] : challenge_parameters(rest)) {
        if (name == "realm") {
            challenge.realm = std::move(value);
        } else if (name == "nonce") {
            challenge.nonce = std::move(value);
        } else if (name == "opaque") {
            challenge.opaque = std::move(value);
        } else if (name == "algorithm") {
            challenge.algorithm = std::move(value);
        } else if (name == "stale") {
            challenge.stale = equals_ignoring_case(value, "true");
        } else if (name == "qop") {
            for (std::string_view qop : split_fields(value, ',')) {
                challenge.qop.emplace_back(qop);
            }
        }
    }
    return challenge;
}

std::string md5_hex(std::string_view text)
{
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&context, sizeof digest, digest);
    return hex_encoded(digest, sizeof digest);
}

Authenticator::Authenticator(std::string user, std::string password)
    : user(std::move(user)), password(std::move(password))
{
}

// Filters first and picks second, so a Digest offer that usable() rejects does not hide a Basic
// one beside it.
Authenticator::Verdict Authenticator::challenged(const std::vector<const std::string*>& headers)
{
    std::vector<Challenge> offered;
    for (const std::string* header : headers) {
        auto parsed = parse_challenge(*header);
        if (parsed && usable(*parsed)) {
            offered.push_back(std::move(*parsed));
        }
    }
    // The first usable offer stands unless there is a Digest one; among several Digest offers the
    // first wins.
    const Challenge* chosen = offered.empty() ? nullptr : &offered.front();
    for (const Challenge& candidate : offered) {
        if (candidate.scheme == Challenge::Scheme::Digest) {
            chosen = &candidate;
            break;
        }
    }
    if (chosen && chosen->scheme == Challenge::Scheme::Digest && !fit_for_header(user)) {
        chosen = nullptr;  // the user name goes into the header as it is
    }
    if (!chosen) {
        return Verdict::Unsupported;
    }
    // A stale nonce is the one case where the same credentials may go again.
    const bool fresh = chosen->scheme == Challenge::Scheme::Digest && chosen->stale;
    // The first 401 passes, as nothing was sent yet. Once an answer went out, another 401 is final
    // unless the chosen offer is Digest with stale=true; Basic has no such way back.
    if (sentForChallenge && !fresh) {
        return Verdict::Refused;
    }
    // Copied, because chosen points into offered, which ends with this call. The count goes back
    // to zero with it, since it numbers the uses of one nonce.
    challenge = *chosen;
    sentForChallenge = false;
    nonceCount = 0;
    return Verdict::Retry;
}

std::string Authenticator::authorization(std::string_view method, std::string_view uri)
{
    if (!challenge) {
        return {};
    }
    // Set when the value is built, not when it is sent, so merely asking for a value counts as an
    // attempt.
    sentForChallenge = true;
    if (challenge->scheme == Challenge::Scheme::Basic) {
        return "Basic " + base64_encoded(user + ":" + password);
    }
    return digest(method, uri);
}

std::string Authenticator::digest(std::string_view method, std::string_view uri)
{
    const Challenge& c = *challenge;
    const bool withQop = offers_auth_qop(c);
    // Made once and then kept, so a value given earlier through set_client_nonce() is used as it
    // is.
    if (clientNonce.empty()) {
        clientNonce = random_client_nonce();
    }
    std::string ha1 = md5_hex(user + ":" + c.realm + ":" + password);
    if (equals_ignoring_case(c.algorithm, "MD5-sess")) {
        ha1 = md5_hex(ha1 + ":" + c.nonce + ":" + clientNonce);
    }
    const std::string ha2 = md5_hex(std::string(method) + ":" + std::string(uri));
    std::string header = "Digest username=" + quoted(user) + ", realm=" + quoted(c.realm) +
                         ", nonce=" + quoted(c.nonce) + ", uri=" + quoted(uri);
    if (withQop) {
        // Room for eight digits and the terminating zero. The count rises before it is printed, so
        // the first answer to a challenge carries 00000001 and the next 00000002. The same text
        // goes into the hash and the header, which must agree.
        char count[9];
        std::snprintf(count, sizeof count, "%08x", ++nonceCount);
        const std::string response = md5_hex(ha1 + ":" + c.nonce + ":" + count + ":" + clientNonce + ":auth:" + ha2);
        header += ", qop=auth, nc=" + std::string(count) + ", cnonce=" + quoted(clientNonce) +
                  ", response=" + quoted(response);
    } else {
        header += ", response=" + quoted(md5_hex(ha1 + ":" + c.nonce + ":" + ha2));
    }
    if (!c.opaque.empty()) {
        header += ", opaque=" + quoted(c.opaque);
    }
    if (!c.algorithm.empty()) {
        header += ", algorithm=" + c.algorithm;
    }
    return header;
}

}  // namespace rtsp
