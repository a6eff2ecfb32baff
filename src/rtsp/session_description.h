// The camera's SDP (the answer to DESCRIBE): its media sections with what a reader needs of
// each, the codec, its clock, how it is packetized and the decoder configuration it names.
#ifndef VDZ_RTSP_SESSION_DESCRIPTION_H
#define VDZ_RTSP_SESSION_DESCRIPTION_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtsp {

// The codecs this reader depacketizes; anything else is Unknown and read by libavformat.
enum class Codec { Unknown, H264, H265, AAC, Opus, PCMA, PCMU };
const char* codec_name(Codec codec);
bool is_video(Codec codec);

// How an mpeg4-generic stream lays out its access-unit headers (RFC 3640).
struct AacLayout {
    unsigned sizeLength = 0;
    unsigned indexLength = 0;
    unsigned indexDeltaLength = 0;
};

struct MediaDescription {
    std::string mediaType;  // "video", "audio", "application", ...
    std::string protocol;   // "RTP/AVP", ...
    int payloadType = -1;
    std::string encodingName;  // as the rtpmap gives it
    uint32_t clockRate = 0;
    unsigned channels = 1;
    Codec codec = Codec::Unknown;
    std::string unsupported;  // why a known codec cannot be read here, e.g. its packetization
    std::vector<std::pair<std::string, std::string>> fmtp;  // names in lower case
    std::string control;  // the a=control text as given
    // Decoder configuration carried by the SDP: H.264 SPS/PPS, H.265 VPS/SPS/PPS/SEI (in that
    // order), each a NAL unit without start code; AAC's AudioSpecificConfig.
    std::vector<std::vector<uint8_t>> parameterSets;
    std::vector<uint8_t> audioConfig;
    AacLayout aac;

    const std::string* format_parameter(std::string_view name) const;
    // Extradata as libavformat's RTSP reader gives it: the parameter sets each behind a
    // 00 00 00 01 start code for video, the AudioSpecificConfig for AAC.
    std::vector<uint8_t> extradata() const;
    bool readable() const { return codec != Codec::Unknown && unsupported.empty(); }
};

struct SessionDescription {
    std::string control;  // session-level a=control
    std::string range;    // session-level a=range, as given ("npt=0-")
    std::vector<MediaDescription> media;
};

struct SdpLimits {
    size_t bytes = 64 * 1024;
    size_t media = 64;
};

struct SdpResult {
    std::optional<SessionDescription> description;
    std::string error;  // why there is none
};

SdpResult parse_session_description(std::string_view text, const SdpLimits& limits = {});

}  // namespace rtsp

#endif
