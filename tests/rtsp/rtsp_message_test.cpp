// Framing of what a camera sends on its RTSP connection: answers, its own requests and `$`
// frames, whole or in pieces, and what a hostile server may send instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/receive_buffer.h"
#include "rtsp/rtsp_message.h"

namespace {

using rtsp::ItemKind;
using rtsp::ParsedItem;

// A frame in the result points into `bytes` and is not a copy. Callers that pass a temporary may
// look at kind, sizes and channel afterwards, but not at the frame's data.
ParsedItem parse(const std::string& bytes, const rtsp::MessageLimits& limits = {})
{
    return rtsp::parse_next_item(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), limits);
}

// Builds `$`, the channel and a 16-bit big-endian length before the body: 300 becomes 01 2c. A
// length above 65535 would lose its upper bits.
std::string frame(uint8_t channel, size_t length, char fill = 'x')
{
    std::string out = "$";
    out += static_cast<char>(channel);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
    out += std::string(length, fill);
    return out;
}

TEST(RtspMessage, AnswerWithHeadersAndBody)
{
    const std::string text =
        std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Base: rtsp://cam/live/\r\nContent-Length: 5\r\n"
        "WWW-Authenticate: Basic realm=\"a\"\r\nwww-authenticate: Digest realm=\"b\"\r\n\r\nv=0\r\n") +
        frame(1, 1, 'z');
    const ParsedItem item = parse(text);
    ASSERT_EQ(item.kind, ItemKind::Response);
    EXPECT_EQ(item.response.status, 200);
    EXPECT_EQ(item.response.reason, "OK");
    EXPECT_EQ(item.response.cseq(), 3);
    // Header names are matched without regard to case, in the lookup and in the list below.
    ASSERT_NE(item.response.header("content-base"), nullptr);
    EXPECT_EQ(*item.response.header("CONTENT-BASE"), "rtsp://cam/live/");
    // Both challenges must be kept apart, as a camera may offer Basic and Digest in separate
    // headers.
    EXPECT_EQ(item.response.headers_named("WWW-Authenticate").size(), 2u);
    EXPECT_EQ(item.response.body, "v=0\r\n");
    // 5 is the size of the frame: 4 bytes of header and 1 of body. Content-Length is what tells
    // the parser where the body ends and the frame starts.
    EXPECT_EQ(item.consumed, text.size() - 5);  // the frame behind it stays

    const std::string rest = text.substr(item.consumed);  // the frame points into it
    const ParsedItem next = parse(rest);
    ASSERT_EQ(next.kind, ItemKind::Frame);
    EXPECT_EQ(next.frame.channel, 1);
    EXPECT_EQ(next.frame.size, 1u);
    EXPECT_EQ(next.frame.data[0], 'z');
}

TEST(RtspMessage, EveryCutOfAnItemIsIncompleteUntilItIsWhole)
{
    const std::vector<std::string> items = {
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\nabc",
        "RTSP/1.0 401 Unauthorized\nCSeq: 2\n\n",  // bare line feeds, as some cameras send
        "GET_PARAMETER rtsp://c/ RTSP/1.0\r\nCSeq: 9\r\n\r\n",
        frame(0, 300),
    };
    for (const std::string& whole : items) {
        // Cut 0 is the empty input. Each shorter prefix must ask for more bytes; taking it for
        // garbage or a refusal would break a connection whose reads happen to end there.
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            EXPECT_EQ(parse(whole.substr(0, cut)).kind, ItemKind::Incomplete) << whole.substr(0, 20) << " cut at " << cut;
        }
        const ParsedItem item = parse(whole);
        EXPECT_NE(item.kind, ItemKind::Incomplete) << whole.substr(0, 20);
        EXPECT_EQ(item.consumed, whole.size()) << whole.substr(0, 20);
    }
}

// A request from the camera comes back as kind Response as well; a filled method and a status of 0
// tell it from an answer.
TEST(RtspMessage, ServerRequestIsTakenWithItsMethod)
{
    const ParsedItem item = parse("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    ASSERT_EQ(item.kind, ItemKind::Response);
    EXPECT_EQ(item.response.method, "OPTIONS");
    EXPECT_EQ(item.response.status, 0);
}

TEST(RtspMessage, LargestFrameAndEmptyFrame)
{
    const std::string big = frame(5, 65535);
    // The second frame shows that the parser stops at the length given: 4 + 65535 = 65539 bytes
    // are consumed and no more.
    const ParsedItem item = parse(big + frame(0, 0));
    ASSERT_EQ(item.kind, ItemKind::Frame);
    EXPECT_EQ(item.frame.size, 65535u);
    EXPECT_EQ(item.consumed, 65539u);
    // A length of 0 is a valid frame, not an incomplete one.
    const ParsedItem empty = parse(frame(0, 0));
    ASSERT_EQ(empty.kind, ItemKind::Frame);
    EXPECT_EQ(empty.frame.size, 0u);
}

struct Refusal {
    const char* name;
    std::string bytes;
};

// Most of these come without the body they announce, so the refusal has to rest on the headers;
// Incomplete would leave the client waiting for bytes or storing them without end.
TEST(RtspMessage, HostileAnswersAreRefusedWithinTheLimits)
{
    rtsp::MessageLimits limits;
    std::string manyHeaders = "RTSP/1.0 200 OK\r\n";
    for (int i = 0; i < 100; ++i) {
        manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
    }
    // The row of headers that never end passes the limit by the 17 bytes of its status line. It
    // has no blank line, so the size alone must stop it.
    const std::vector<Refusal> cases = {
        {"an 8 MB body", "RTSP/1.0 200 OK\r\nContent-Length: 8388608\r\n\r\n"},
        {"a length beyond 32 bits", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        {"a negative length", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n"},
        {"two lengths that disagree", "RTSP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"too many headers", manyHeaders + "\r\n"},
        {"headers that never end", "RTSP/1.0 200 OK\r\n" + std::string(limits.headerBytes, 'h')},
        {"a status that is no number", "RTSP/1.0 2x0 OK\r\n\r\n"},
    };
    for (const Refusal& c : cases) {
        const ParsedItem item = parse(c.bytes, limits);
        EXPECT_EQ(item.kind, ItemKind::Refused) << c.name;
        EXPECT_FALSE(item.error.empty()) << c.name;
    }
}

TEST(RtspMessage, GarbageIsSkippedToTheNextPossibleItem)
{
    const std::string junk = "\x17\xff hello world 12345";
    const std::string stream = junk + frame(2, 4);
    size_t offset = 0;
    size_t skipped = 0;
    ParsedItem item;
    // The guard ends the test if the parser makes no headway. The junk is 20 bytes long, so even
    // one byte a round reaches the frame in time.
    for (int guard = 0; guard < 100; ++guard) {
        item = parse(stream.substr(offset));
        if (item.kind != ItemKind::Garbage) {
            break;
        }
        ASSERT_GT(item.consumed, 0u);
        skipped += item.consumed;
        offset += item.consumed;
    }
    ASSERT_EQ(item.kind, ItemKind::Frame);
    // Equality means the skipping stopped right at the `$` and took no byte of the frame.
    EXPECT_EQ(skipped, junk.size());
    EXPECT_EQ(item.frame.channel, 2);
}

TEST(ReceiveBuffer, KeepsWhatIsUnparsedAcrossReadsAndStaysWithinItsCapacity)
{
    rtsp::ReceiveBuffer buffer(1024);
    size_t available = 0;
    // 512 is the least room asked for; `available` reports all that is free, here the whole 1024.
    uint8_t* room = buffer.room(512, available);
    ASSERT_EQ(available, 1024u);
    for (size_t i = 0; i < 1000; ++i) {
        room[i] = static_cast<uint8_t>(i);
    }
    buffer.filled(1000);
    buffer.consume(900);
    // Only 24 bytes are free behind the 1000 written, fewer than the 512 wanted, so the rest has
    // to move; then 1024 - 100 = 924 are free.
    room = buffer.room(512, available);  // moves the 100 left to the front
    EXPECT_EQ(available, 924u);
    EXPECT_EQ(buffer.size(), 100u);
    // The first byte left is number 900 of the pattern, stored as 900 - 3 * 256 = 132.
    EXPECT_EQ(buffer.data()[0], static_cast<uint8_t>(900));
    buffer.filled(5000);  // more than the room: clamped
    EXPECT_EQ(buffer.size(), 1024u);
    // Consuming more than is held empties the buffer; without the clamp the size would wrap around
    // below zero.
    buffer.consume(5000);
    EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
