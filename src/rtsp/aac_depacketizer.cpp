/*
 * Cuts an RTP payload into AAC frames in two steps: the size headers at the front are read bit by
 * bit into a list, and that list then divides the bytes behind them. A single size larger than
 * those bytes marks a piece of a frame, which is held between calls until a packet with the marker
 * bit completes it. What does not add up is counted and left out.
 */
#include "rtsp/aac_depacketizer.h"

#include "rtsp/audio_unit.h"

namespace rtsp {

namespace {

class BitReader {
public:
    // The length is in bits, not bytes. read() checks no bound, so the caller compares left()
    // first.
    BitReader(const uint8_t* data, size_t bits) : data(data), bits(bits) {}
    size_t left() const { return bits - position; }
    uint32_t read(unsigned count)
    {
        uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i, ++position) {
            value = value << 1 | ((data[position / 8] >> (7 - position % 8)) & 1);
        }
        return value;
    }

private:
    const uint8_t* data;
    size_t bits;
    size_t position = 0;
};

}  // namespace

// Counts a loss only while a frame is pending, so it may be called with nothing gathered.
void AacDepacketizer::drop_fragment()
{
    if (fragmentSize > 0) {
        ++tally.unfinishedFragments;
    }
    fragment.clear();
    fragmentSize = 0;
}

void AacDepacketizer::push(const RtpPacket& packet, int64_t timestamp, bool afterGap, std::vector<AccessUnit>& out)
{
    if (fragmentSize > 0 && (afterGap || timestamp != fragmentTimestamp)) {
        drop_fragment();
    }
    const uint8_t* data = packet.payload;
    size_t size = packet.payloadSize;
    if (size < 2) {
        ++tally.malformedPackets;
        return;
    }
    const size_t headerBits = static_cast<size_t>(data[0]) << 8 | data[1];
    const size_t headerBytes = (headerBits + 7) / 8;
    if (headerBytes > size - 2) {
        ++tally.malformedPackets;
        return;
    }
    BitReader headers(data + 2, headerBits);
    data += 2 + headerBytes;
    size -= 2 + headerBytes;
    std::vector<size_t> sizes;
    unsigned indexBits = layout.indexLength;
    // With 13 size bits and 3 index bits, header bytes 0C 80 give 0x0C80 >> 3 = 400. Leftover bits
    // too few for a header are ignored.
    while (headers.left() >= layout.sizeLength + indexBits) {
        sizes.push_back(headers.read(layout.sizeLength));
        headers.read(indexBits);  // frames come in order over TCP: the index adds nothing
        indexBits = layout.indexDeltaLength;
    }
    if (sizes.empty()) {
        ++tally.malformedPackets;
        return;
    }
    // A 1000-byte frame sent as 600 and 400: both times 1000 exceeds the payload, and the marker
    // on the second piece finds 600 + 400 = 1000.
    if (sizes.size() == 1 && sizes[0] > size) {
        // A piece of one frame: its pieces all carry the frame's whole size and timestamp.
        if (fragmentSize == 0) {
            fragmentSize = sizes[0];
            fragmentTimestamp = timestamp;
        } else if (fragmentSize != sizes[0] || fragment.size() + size > fragmentSize) {
            ++tally.malformedPackets;
            drop_fragment();
            return;
        }
        fragment.insert(fragment.end(), data, data + size);
        if (packet.marker) {
            if (fragment.size() == fragmentSize) {
                out.push_back(audio_unit(fragment.data(), fragment.size(), fragmentTimestamp, true));
                fragment.clear();
                fragmentSize = 0;
            } else {
                drop_fragment();
            }
        }
        return;
    }
    drop_fragment();  // whole frames where the rest of a fragmented one was due
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Frames already given to out stay there when a later size overruns the payload.
        if (sizes[i] > size) {
            ++tally.malformedPackets;
            return;
        }
        out.push_back(audio_unit(data, sizes[i], timestamp + static_cast<int64_t>(i) * kFrameSamples,
                                 packet.marker && i + 1 == sizes.size()));
        data += sizes[i];
        size -= sizes[i];
    }
}

}  // namespace rtsp
