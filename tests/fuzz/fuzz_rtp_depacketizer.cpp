// A stream of RTP packets for one codec: the first byte picks the codec and its layout, the
// rest is packets, each behind a 16-bit length, as they come in interleaved frames.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtsp/access_unit.h"
#include "rtsp/rtp_clock.h"
#include "rtsp/rtp_packet.h"

// Runs the whole input through one depacketizer, so that sequence, clock and depacketizer state
// carry over from packet to packet, and flushes it once the packets run out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const rtsp::Codec kCodecs[] = {rtsp::Codec::H264, rtsp::Codec::H265, rtsp::Codec::AAC, rtsp::Codec::Opus};
    rtsp::MediaDescription media;
    // Bits 0-1 pick the codec, bits 2-3 and 4-7 the AAC layout, and bit 7 also sets the HEVC
    // option: 0x96 gives AAC, {10, 1, 1} and true.
    media.codec = kCodecs[data[0] & 3];
    media.clockRate = 90000;
    media.protocol = "RTP/AVP";
    media.aac = {1u + (data[0] >> 4), (data[0] >> 2) & 3u, (data[0] >> 2) & 3u};  // odd layouts too
    rtsp::DepacketizerOptions options;
    options.hevcSplitsInsideStartCodes = (data[0] & 0x80) != 0;
    auto depacketizer = rtsp::make_depacketizer(media, options);
    if (!depacketizer) {
        return 0;
    }
    rtsp::TimestampUnwrap clock;
    rtsp::SequenceGaps sequence;
    std::vector<rtsp::AccessUnit> units;
    size_t offset = 1;
    while (size - offset >= 2) {
        const size_t length = static_cast<size_t>(data[offset]) << 8 | data[offset + 1];
        offset += 2;
        // A length past the end is cut to what is left, so offset never exceeds size and the
        // unsigned size - offset in the loop cannot wrap.
        const size_t taken = length < size - offset ? length : size - offset;
        const uint8_t* packetData = data + offset;
        offset += taken;
        rtsp::find_sender_report(packetData, taken);
        const auto packet = rtsp::parse_rtp_packet(packetData, taken);
        if (!packet) {
            continue;
        }
        const auto verdict = sequence.note(packet->sequence);
        // Skipped before unwrap, so a stale packet's timestamp never reaches the clock.
        if (verdict == rtsp::SequenceGaps::Verdict::Stale) {
            continue;
        }
        depacketizer->push(*packet, clock.unwrap(packet->timestamp), verdict == rtsp::SequenceGaps::Verdict::AfterGap,
                           units);
        units.clear();
    }
    depacketizer->flush(units);
    return 0;
}
