// What the camera reader's parsing costs, without a socket: a made-up interleaved stream of
// a 720p25 2-Mbit/s camera with 16-kHz AAC (pictures in FU-A pieces of 1,400 bytes, a
// keyframe a second) goes through the receive buffer in 64 KiB reads, the framing, the RTP
// header and the depacketizers, as the client takes it. Prints bytes and packets per second
// and the CPU this costs per minute of such a stream.
//
//   rtsp_parsers [SECONDS_OF_STREAM] [ROUNDS]
#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "rtsp/aac_depacketizer.h"
#include "rtsp/access_unit.h"
#include "rtsp/h264_depacketizer.h"
#include "rtsp/receive_buffer.h"
#include "rtsp/rtp_clock.h"
#include "rtsp/rtp_packet.h"
#include "rtsp/rtsp_message.h"

namespace {

// The 3600-tick timestamp step in make_stream is 90000 / 25, RTP's 90 kHz video clock over this
// rate, so the two change together.
constexpr int kFps = 25;
constexpr size_t kBitsPerSecond = 2'000'000;
// Both the largest NAL unit sent whole and the most NAL bytes in one FU-A piece, whose two header
// bytes come on top.
constexpr size_t kPiece = 1400;
constexpr size_t kReadBytes = 64 * 1024;

void append_frame(std::string& out, uint8_t channel, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                  bool marker, const std::string& payload)
{
    // The interleaved length counts the 12-byte RTP header and the payload, but not the four bytes
    // from '$' on. It has 16 bits: a full FU-A piece gives 12 + 1402 = 1414, sent as 0x05 0x86.
    const size_t length = 12 + payload.size();
    // Four bytes of interleaved framing, then the RTP header, all big-endian: 0x80 is version 2
    // without padding, extension or CSRCs, the marker shares its byte with the payload type, and
    // the last four bytes are an SSRC of 1.
    const char header[] = {'$', static_cast<char>(channel), static_cast<char>(length >> 8),
                           static_cast<char>(length & 0xff), static_cast<char>(0x80),
                           static_cast<char>((marker ? 0x80 : 0) | payloadType), static_cast<char>(sequence >> 8),
                           static_cast<char>(sequence & 0xff), static_cast<char>(timestamp >> 24),
                           static_cast<char>(timestamp >> 16), static_cast<char>(timestamp >> 8),
                           static_cast<char>(timestamp), 0, 0, 0, 1};
    out.append(header, sizeof header);
    out += payload;
}

// One picture as FU-A pieces (or a single NAL unit when it fits).
void append_picture(std::string& out, uint16_t& sequence, uint32_t timestamp, size_t bytes, bool key)
{
    const char type = key ? 5 : 1;
    std::string nal(bytes, '\x5a');
    if (bytes <= kPiece) {
        nal[0] = static_cast<char>(0x60 | type);
        append_frame(out, 0, 96, sequence++, timestamp, true, nal);
        return;
    }
    // Starts at 1 because FU-A does not send the NAL unit's own header byte; the receiver rebuilds
    // it from the two bytes before each piece. A 50,000-byte keyframe leaves 49,999 bytes: 35 full
    // pieces and one of 999.
    for (size_t at = 1; at < bytes; at += kPiece) {
        const size_t n = std::min(kPiece, bytes - at);
        // 0x7c keeps the 0x60 reference bits and puts type 28, FU-A, where the NAL type was. The
        // second byte carries the real type, with 0x80 on the first piece and 0x40 on the last.
        std::string piece = {static_cast<char>(0x7c),
                             static_cast<char>((at == 1 ? 0x80 : 0) | (at + n == bytes ? 0x40 : 0) | type)};
        piece.append(nal, at, n);
        // Only the picture's last piece has the RTP marker, which ends the access unit; all its
        // pieces share one timestamp.
        append_frame(out, 0, 96, sequence++, timestamp, at + n == bytes, piece);
    }
}

// Lays the packets out in sending order, each picture followed by any sound packet due with it.
// Video and sound number their packets separately, since the reader checks each track for gaps by
// itself.
std::string make_stream(int seconds, size_t& packets)
{
    std::string out;
    uint16_t videoSequence = 0, audioSequence = 0;
    const size_t perSecond = kBitsPerSecond / 8;
    // 250,000 bytes a second give a keyframe of 50,000 and 24 other pictures of 8,333 bytes, each
    // of those cut into 6 pieces.
    const size_t keyBytes = perSecond / 5;  // a keyframe of a fifth of the second's bytes
    const size_t otherBytes = (perSecond - keyBytes) / (kFps - 1);
    for (int s = 0; s < seconds; ++s) {
        for (int f = 0; f < kFps; ++f) {
            append_picture(out, videoSequence, static_cast<uint32_t>((s * kFps + f) * 3600), f == 0 ? keyBytes : otherBytes,
                           f == 0);
            // AAC: 16000/1024 frames a second, one a packet, 200 bytes with its AU header.
            if (f % 2 == 0 || f == kFps - 1) {
                // The first two bytes say that 16 bits of AU headers follow: 13 bits of size and 3
                // of index. 196 << 3 is 0x0620, hence the bytes 0x06 and 0x20.
                std::string au = {0, 16, static_cast<char>(196 >> 5), static_cast<char>((196 << 3) & 0xff)};
                au += std::string(196, '\x21');
                append_frame(out, 2, 97, audioSequence, audioSequence * 1024u, true, au);
                ++audioSequence;
            }
        }
    }
    packets = videoSequence + static_cast<size_t>(audioSequence);
    return out;
}

double cpu_seconds()
{
    // CPU time of the process, not wall time, so waiting for a core does not count.
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What one track carries from packet to packet. main makes it anew each round, because the
// replayed stream starts again at its first sequence numbers and timestamps.
struct Media {
    std::unique_ptr<rtsp::Depacketizer> depacketizer;
    rtsp::TimestampUnwrap clock;
    rtsp::SequenceGaps sequence;
};

// The client's path from read to access unit, without the socket; returns units made.
size_t read_through(const std::string& stream, bool depacketize, Media* media)
{
    rtsp::ReceiveBuffer buffer(256 * 1024);
    std::vector<rtsp::AccessUnit> units;
    size_t made = 0;
    size_t offset = 0;
    while (offset < stream.size()) {
        size_t available = 0;
        uint8_t* room = buffer.room(128 * 1024, available);
        const size_t n = std::min({available, kReadBytes, stream.size() - offset});
        std::memcpy(room, stream.data() + offset, n);  // what recv() would do
        buffer.filled(n);
        offset += n;
        // One read holds many items and usually ends inside one; the incomplete rest stays in the
        // buffer until the next read brings more.
        for (;;) {
            const rtsp::ParsedItem item = rtsp::parse_next_item(buffer.data(), buffer.size());
            if (item.kind == rtsp::ItemKind::Incomplete) {
                break;
            }
            if (item.kind == rtsp::ItemKind::Frame && depacketize) {
                // make_stream sends video on channel 0 and sound on channel 2.
                Media& m = media[item.frame.channel == 0 ? 0 : 1];
                const auto packet = rtsp::parse_rtp_packet(item.frame.data, item.frame.size);
                if (packet) {
                    const auto verdict = m.sequence.note(packet->sequence);
                    m.depacketizer->push(*packet, m.clock.unwrap(packet->timestamp),
                                         verdict == rtsp::SequenceGaps::Verdict::AfterGap, units);
                    // Counted and cleared after every push, so that no unit is counted twice.
                    made += units.size();
                    units.clear();
                }
            }
            // Done for every complete item, also when it is not depacketized; otherwise the loop
            // would parse the same item again.
            buffer.consume(item.consumed);
        }
    }
    return made;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    size_t packets = 0;
    const std::string stream = make_stream(seconds, packets);
    rtsp::MediaDescription video, audio;
    video.codec = rtsp::Codec::H264;
    audio.codec = rtsp::Codec::AAC;
    // The same 13-bit size and 3-bit index that make_stream writes in its AU headers.
    audio.aac = {13, 3, 3};
    // The framing runs alone first, so the difference between the two results is the cost of the
    // RTP headers and depacketizers.
    for (const bool depacketize : {false, true}) {
        size_t units = 0;
        const double began = cpu_seconds();
        for (int r = 0; r < rounds; ++r) {
            Media media[2];
            media[0].depacketizer = std::make_unique<rtsp::H264Depacketizer>();
            media[1].depacketizer = std::make_unique<rtsp::AacDepacketizer>(audio.aac);
            units += read_through(stream, depacketize, media);
        }
        const double cpu = cpu_seconds() - began;
        const double bytes = static_cast<double>(stream.size()) * rounds;
        // The defaults, 60 seconds and 20 rounds, make 20 stream-minutes.
        const double streamMinutes = seconds * rounds / 60.0;
        std::printf("%-34s %8.0f MB/s %9.2f Mpackets/s %8.1f ns/packet  %.4f CPU-s per stream-minute%s\n",
                    depacketize ? "framing + RTP + depacketizers:" : "framing only:", bytes / cpu / 1e6,
                    static_cast<double>(packets) * rounds / cpu / 1e6, cpu * 1e9 / (static_cast<double>(packets) * rounds),
                    cpu / streamMinutes, depacketize ? "" : "");
        if (depacketize) {
            std::printf("%zu access units from %zu packets a round, %.1f MB a round\n", units / rounds, packets,
                        static_cast<double>(stream.size()) / 1e6);
        }
    }
    return 0;
}
