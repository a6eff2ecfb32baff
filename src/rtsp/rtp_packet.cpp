/*
 * Reads RTP headers and looks for a sender report in RTCP data, checking each length against the
 * bytes left before moving past it. Nothing is copied: a packet's payload points into the caller's
 * bytes and lasts as long as they do.
 */
#include "rtsp/rtp_packet.h"

namespace rtsp {

namespace {

constexpr size_t kFixedHeaderBytes = 12;
constexpr uint8_t kSenderReportType = 200;
constexpr size_t kSenderReportBytes = 28;  // header, SSRC, NTP, RTP timestamp, counts

uint16_t read16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t read32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

std::optional<RtpPacket> parse_rtp_packet(const uint8_t* data, size_t size)
{
    if (size < kFixedHeaderBytes) {
        return std::nullopt;
    }
    RtpPacket packet;
    packet.version = data[0] >> 6;
    packet.padding = (data[0] & 0x20) != 0;
    packet.extension = (data[0] & 0x10) != 0;
    packet.csrcCount = data[0] & 0x0f;
    packet.marker = (data[1] & 0x80) != 0;
    packet.payloadType = data[1] & 0x7f;
    packet.sequence = read16(data + 2);
    packet.timestamp = read32(data + 4);
    packet.ssrc = read32(data + 8);
    if (packet.version != 2) {
        return std::nullopt;
    }
    // Each CSRC takes four bytes, so a count of 2 moves the payload to offset 20.
    size_t offset = kFixedHeaderBytes + 4 * static_cast<size_t>(packet.csrcCount);
    if (offset > size) {
        return std::nullopt;
    }
    if (packet.extension) {
        if (size - offset < 4) {
            return std::nullopt;
        }
        const size_t words = read16(data + offset + 2);
        offset += 4;
        // Dividing what is left, and not multiplying the count, compares in whole words; the
        // extension's length leaves out its own four-byte header.
        if ((size - offset) / 4 < words) {
            return std::nullopt;
        }
        offset += 4 * words;
    }
    size_t end = size;
    if (packet.padding) {
        const size_t padding = data[size - 1];
        // The last byte counts the padding with itself included, so 0 cannot be right. Padding
        // that fills all the room is accepted and leaves an empty payload.
        if (padding == 0 || padding > end - offset) {
            return std::nullopt;
        }
        end -= padding;
    }
    packet.payload = data + offset;
    packet.payloadSize = end - offset;
    return packet;
}

std::optional<SenderReport> find_sender_report(const uint8_t* data, size_t size)
{
    size_t offset = 0;
    while (size - offset >= 4) {
        const uint8_t* p = data + offset;
        if (p[0] >> 6 != 2) {
            return std::nullopt;
        }
        // The length field holds 32-bit words less one: 6 means 28 bytes, the shortest sender
        // report taken. It comes to at least 4, so the loop moves on.
        const size_t length = (static_cast<size_t>(read16(p + 2)) + 1) * 4;
        if (length > size - offset) {
            return std::nullopt;
        }
        if (p[1] == kSenderReportType && length >= kSenderReportBytes) {
            SenderReport report;
            report.ssrc = read32(p + 4);
            report.ntpTime = static_cast<uint64_t>(read32(p + 8)) << 32 | read32(p + 12);
            report.rtpTimestamp = read32(p + 16);
            return report;
        }
        offset += length;
    }
    return std::nullopt;
}

}  // namespace rtsp
