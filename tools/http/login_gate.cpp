/*
 * Decides whether an Authorization header opens a route. The header's SHA-256 digest is looked up
 * first among those already accepted; only an unknown one goes through the wait for its address
 * and the password or token check, and is then either remembered or counted as a failure. The two
 * sets of digests are shared between threads under one mutex. The log-in is const, so a remembered
 * digest stays right as long as the gate lives.
 */
#include "http/login_gate.h"

#include <strings.h>

#include <cstring>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include "config/password_hash.h"

namespace {

constexpr size_t kMostRemembered = 256;

std::array<unsigned char, 32> sha256(const std::string& text)
{
    std::array<unsigned char, 32> digest{};
    AVSHA* sha = av_sha_alloc();
    if (sha == nullptr || av_sha_init(sha, 256) < 0) {
        av_free(sha);
        throw std::bad_alloc();
    }
    av_sha_update(sha, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    av_sha_final(sha, digest.data());
    av_free(sha);
    return digest;
}

// The scheme matches in upper or lower case but needs a space after it: "bearer  abc" gives "abc",
// "Basic" alone is refused, and "Bearer " is accepted with an empty rest, which the caller must
// check.
bool starts_with_word(const std::string& header, const char* word, std::string& rest)
{
    const size_t length = std::strlen(word);
    if (header.size() <= length || strncasecmp(header.c_str(), word, length) != 0 || header[length] != ' ') {
        return false;
    }
    const size_t begin = header.find_first_not_of(' ', length);
    rest = begin == std::string::npos ? std::string() : header.substr(begin);
    return true;
}

bool decode_basic(const std::string& encoded, std::string& user, std::string& password)
{
    if (encoded.empty() || encoded.size() > 4096) {
        return false;
    }
    std::string decoded(encoded.size(), '\0');
    const int length = av_base64_decode(reinterpret_cast<uint8_t*>(&decoded[0]), encoded.c_str(),
                                        static_cast<int>(decoded.size()));
    if (length <= 0) {
        return false;
    }
    decoded.resize(static_cast<size_t>(length));
    // The first colon splits, so a password may hold colons: "a:b:c" is user "a" and password
    // "b:c".
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

// Goes through all the bytes instead of stopping at the first difference, so the time does not
// tell where they differ. An empty b matches nothing: without a configured user name no basic
// log-in succeeds.
bool same_text(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || b.empty()) {
        return false;
    }
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return differ == 0;
}

}  // namespace

LoginGate::LoginGate(HttpLogin login) : login(std::move(login)) {}

std::string LoginGate::challenge() const
{
    return login.passwordHash.empty() ? "Bearer realm=\"vdz-record\"" : "Basic realm=\"vdz-record\", charset=\"UTF-8\"";
}

LoginGate::Opens LoginGate::verify(const std::string& authorization)
{
    std::string rest;
    if (starts_with_word(authorization, "Basic", rest)) {
        std::string user;
        std::string password;
        if (login.passwordHash.empty() || !decode_basic(rest, user, password)) {
            return Opens::kNothing;
        }
        // The hash is checked whatever the user: the time taken tells nothing of the name.
        const bool passwordRight = password_matches(password, login.passwordHash);
        return passwordRight && same_text(user, login.user) ? Opens::kEverything : Opens::kNothing;
    }
    if (starts_with_word(authorization, "Bearer", rest) && !rest.empty()) {
        if (!login.viewerTokenHash.empty() && password_matches(rest, login.viewerTokenHash)) {
            return Opens::kEverything;
        }
        if (!login.metricsTokenHash.empty() && password_matches(rest, login.metricsTokenHash)) {
            return Opens::kMetrics;
        }
    }
    return Opens::kNothing;
}

LoginGate::Verdict LoginGate::check(const std::string& authorization, HttpAccess access,
                                    const std::string& clientAddress)
{
    Verdict verdict;
    if (authorization.empty()) {
        verdict.kind = Verdict::kAskForLogin;
        return verdict;
    }
    const Digest digest = sha256(authorization);
    Opens opens = Opens::kNothing;
    {
        std::lock_guard<std::mutex> lock(mutex);
        opens = known.count(digest) ? Opens::kEverything : knownMetrics.count(digest) ? Opens::kMetrics : Opens::kNothing;
    }
    if (opens == Opens::kNothing) {
        const auto now = FailedLogins::Clock::now();
        // Only credentials not yet remembered get here, so failures from an address do not shut
        // out a client there that is already logged in; a right but new credential has to wait
        // too.
        verdict.retryAfterSeconds = failures.wait_seconds(clientAddress, now);
        if (verdict.retryAfterSeconds > 0) {
            verdict.kind = Verdict::kWait;
            return verdict;
        }
        // Done without the mutex, so a hash check does not hold up requests with known
        // credentials. Two threads may check the same header at once; the set then keeps one
        // digest.
        opens = verify(authorization);
        if (opens == Opens::kNothing) {
            failures.add(clientAddress, now);
            verdict.kind = Verdict::kAskForLogin;
            return verdict;
        }
        std::lock_guard<std::mutex> lock(mutex);
        std::set<Digest>& remembered = opens == Opens::kEverything ? known : knownMetrics;
        // A full set is emptied whole: the 257th credential drops 256 digests, and each of those
        // costs one more hash check when it comes again.
        if (remembered.size() >= kMostRemembered) {
            remembered.clear();
        }
        remembered.insert(digest);
    }
    if (opens == Opens::kMetrics && access != HttpAccess::kMetrics) {
        verdict.kind = Verdict::kNotAllowed;
    }
    return verdict;
}
