// Answers to 401 challenges: the Digest response as RFC 2617 computes it, the choice of
// scheme, and the rounds that end instead of going on for ever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/authentication.h"

namespace {

using Verdict = rtsp::Authenticator::Verdict;

// Passes the header strings to challenged() as one round of a 401 answer. The headers are taken by
// value, so the strings outlive the pointers made from them.
Verdict challenge(rtsp::Authenticator& authenticator, std::vector<std::string> headers)
{
    std::vector<const std::string*> pointers;
    // The loop variable must be a reference: the address of a per-iteration copy would dangle
    // before challenged() reads it.
    for (const std::string& header : headers) {
        pointers.push_back(&header);
    }
    return authenticator.challenged(pointers);
}

TEST(Authentication, DigestWithQopAuthAsTheRfcComputesIt)
{
    rtsp::Authenticator authenticator("Mufasa", "Circle Of Life");
    // A fixed client nonce makes the response repeatable, since the nonce is part of what gets
    // hashed.
    authenticator.set_client_nonce("0a4f113b");
    ASSERT_EQ(challenge(authenticator, {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""}),
              Verdict::Retry);
    const std::string header = authenticator.authorization("GET", "/dir/index.html");
    EXPECT_NE(header.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << header;
    EXPECT_NE(header.find("nc=00000001"), std::string::npos) << header;
    EXPECT_NE(header.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos) << header;
    // Each call to authorization() counts as one more use of the same nonce, so the second header
    // carries 2 even for the same method and path.
    EXPECT_NE(authenticator.authorization("GET", "/dir/index.html").find("nc=00000002"), std::string::npos);
}

TEST(Authentication, DigestWithoutQop)
{
    rtsp::Authenticator authenticator("admin", "se cret");
    ASSERT_EQ(challenge(authenticator, {"Digest realm=\"cam realm\",nonce=\"abc123\""}), Verdict::Retry);
    const std::string header = authenticator.authorization("DESCRIBE", "rtsp://127.0.0.1/live");
    // Comparing the whole header also shows that no qop, nc, cnonce or opaque is written when the
    // challenge offered none.
    EXPECT_EQ(header, "Digest username=\"admin\", realm=\"cam realm\", nonce=\"abc123\", uri=\"rtsp://127.0.0.1/live\", "
                      "response=\"02e1504bed8df043f5e51c0b913e94b8\"");
}

TEST(Authentication, DigestIsChosenOverBasicAndBasicAlone)
{
    rtsp::Authenticator both("u", "p");
    // Basic stands first in the list, so picking Digest here cannot come from taking the first
    // header.
    ASSERT_EQ(challenge(both, {"Basic realm=\"x\"", "Digest realm=\"x\", nonce=\"n\""}), Verdict::Retry);
    EXPECT_EQ(both.authorization("OPTIONS", "rtsp://c/").rfind("Digest ", 0), 0u);

    rtsp::Authenticator basic("user", "pass");
    EXPECT_EQ(basic.authorization("OPTIONS", "rtsp://c/"), "");  // nothing before a challenge
    ASSERT_EQ(challenge(basic, {"Basic realm=\"x\""}), Verdict::Retry);
    // The part after the scheme is the Base64 form of user, a colon and the password.
    EXPECT_EQ(basic.authorization("OPTIONS", "rtsp://c/"), "Basic dXNlcjpwYXNz");
}

TEST(Authentication, RoundsEnd)
{
    struct Case {
        const char* name;
        std::vector<std::string> second;
        Verdict expected;
    };
    // Each row is the second challenge after an answered first one. The same nonce without stale
    // means the credentials were turned down, while a new nonce with stale set, in whatever letter
    // case, earns another try.
    const std::vector<Case> cases = {
        {"the same challenge again: refused", {"Digest realm=\"x\", nonce=\"n\""}, Verdict::Refused},
        {"a stale nonce: once more", {"Digest realm=\"x\", nonce=\"n2\", stale=TRUE"}, Verdict::Retry},
        {"a scheme this reader lacks", {"Negotiate abc"}, Verdict::Unsupported},
        {"SHA-256 only", {"Digest realm=\"x\", nonce=\"n\", algorithm=SHA-256"}, Verdict::Unsupported},
        {"auth-int only", {"Digest realm=\"x\", nonce=\"n\", qop=\"auth-int\""}, Verdict::Unsupported},
        {"a nonce with a line end in it", {"Digest realm=\"x\", nonce=\"n\rInjected: 1\""}, Verdict::Unsupported},
    };
    for (const Case& c : cases) {
        rtsp::Authenticator authenticator("u", "p");
        ASSERT_EQ(challenge(authenticator, {"Digest realm=\"x\", nonce=\"n\""}), Verdict::Retry) << c.name;
        // Builds an answer to the first challenge, as a client would before it meets the second;
        // the text itself is not needed.
        authenticator.authorization("DESCRIBE", "rtsp://c/");
        EXPECT_EQ(challenge(authenticator, c.second), c.expected) << c.name;
    }
}

TEST(Authentication, ChallengeParameters)
{
    // The comma inside the quoted realm must not split the parameter, the backslashes before inner
    // quotes must go, and the nonce comes without quotes.
    const auto parsed = rtsp::parse_challenge(
        "Digest realm=\"a, \\\"quoted\\\" realm\", nonce=5f2a, qop=\"auth\", stale=false, algorithm=MD5-sess");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme, rtsp::Challenge::Scheme::Digest);
    EXPECT_EQ(parsed->realm, "a, \"quoted\" realm");
    EXPECT_EQ(parsed->nonce, "5f2a");
    EXPECT_EQ(parsed->qop, (std::vector<std::string>{"auth"}));
    EXPECT_FALSE(parsed->stale);
    EXPECT_EQ(parsed->algorithm, "MD5-sess");
    EXPECT_FALSE(rtsp::parse_challenge("   "));
    EXPECT_EQ(rtsp::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
