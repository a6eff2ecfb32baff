// RTP packets (RFC 3550) as they come in an interleaved frame, and the one RTCP report a
// reader may use: the sender report that ties the RTP clock to wall-clock (NTP) time.
#ifndef VDZ_RTSP_RTP_PACKET_H
#define VDZ_RTSP_RTP_PACKET_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace rtsp {

struct RtpPacket {
    uint8_t version = 0;
    bool padding = false;
    bool extension = false;
    uint8_t csrcCount = 0;
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    const uint8_t* payload = nullptr;  // into the bytes parsed, past CSRCs and extension, before padding
    size_t payloadSize = 0;
};

// nullopt for a packet that is not RTP version 2 or whose lengths do not fit its size.
std::optional<RtpPacket> parse_rtp_packet(const uint8_t* data, size_t size);

struct SenderReport {
    uint32_t ssrc = 0;
    uint64_t ntpTime = 0;  // 32.32 fixed point seconds since 1900
    uint32_t rtpTimestamp = 0;
};

// The sender report of a compound RTCP packet, if it has one.
std::optional<SenderReport> find_sender_report(const uint8_t* data, size_t size);

}  // namespace rtsp

#endif
