/*
 * Builds and recognises the 19-byte header; the writer and the test share the magic and its
 * length.
 */
#include "codec/opus_head.h"

#include <cstring>

namespace {

constexpr char kMagic[] = "OpusHead";
constexpr size_t kMagicBytes = 8;
constexpr size_t kHeaderBytes = 19;

void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    // Low byte first whatever the host's byte order: 48000 (0xBB80) in four bytes is 80 BB 00 00.
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

std::vector<uint8_t> opus_identification_header(int channels, uint32_t inputSampleRate)
{
    // The range leaves out the literal's terminating zero, so 8 + 1 + 1 + 2 + 4 + 2 + 1 makes 19
    // bytes.
    std::vector<uint8_t> head(kMagic, kMagic + kMagicBytes);
    head.push_back(1);                                         // version
    head.push_back(static_cast<uint8_t>(channels == 1 ? 1 : 2));  // family 0 carries one or two
    put_le(head, 0, 2);                                        // pre-skip
    put_le(head, inputSampleRate, 4);
    put_le(head, 0, 2);                                        // output gain
    head.push_back(0);                                         // channel mapping family
    return head;
}

bool is_opus_identification_header(const uint8_t* data, size_t size)
{
    return data && size >= kHeaderBytes && std::memcmp(data, kMagic, kMagicBytes) == 0;
}
