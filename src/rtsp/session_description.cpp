/*
 * Reads an SDP line by line into media sections and decides for each whether its stream can be
 * read. An `m=` line opens a section, and its rtpmap and fmtp attributes are held back until the
 * next `m=` line or the end of the text. Then the rtpmap settles the encoding name and clock, the
 * fmtp fills the parameter list, and the codec is chosen from both. A stream that cannot be read
 * does not fail the parse: it keeps its place in the list with a reason in `unsupported`.
 */
#include "rtsp/session_description.h"

#include "rtsp/text_fields.h"

namespace rtsp {

namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

// Static payload types of RFC 3551 that a camera may use without an rtpmap.
void apply_static_payload_type(MediaDescription& media)
{
    if (media.payloadType == 0) {
        media.encodingName = "PCMU";
    } else if (media.payloadType == 8) {
        media.encodingName = "PCMA";
    } else {
        return;
    }
    media.clockRate = 8000;
    media.channels = 1;
}

// "96 H264/90000" or "97 mpeg4-generic/16000/2" for the media's payload type.
void apply_rtpmap(MediaDescription& media, std::string_view value)
{
    const size_t space = value.find(' ');
    const auto type = parse_decimal(value.substr(0, space), 127);
    // A section may list several payload types, each with an rtpmap; those for types other than
    // the chosen one are passed over. A payload type of -1 matches none, since parsed values run
    // from 0 to 127.
    if (!type || static_cast<int>(*type) != media.payloadType || space == std::string_view::npos) {
        return;
    }
    const std::vector<std::string_view> parts = split_fields(value.substr(space + 1), '/');
    if (parts.empty()) {
        return;
    }
    media.encodingName = std::string(parts[0]);
    // Clears what a static payload type may have set, so an rtpmap without a rate does not inherit
    // 8000; settle_codec then reports the missing clock.
    media.clockRate = 0;
    media.channels = 1;
    if (parts.size() > 1) {
        const auto rate = parse_decimal(parts[1], UINT32_MAX);
        media.clockRate = rate ? static_cast<uint32_t>(*rate) : 0;
    }
    if (parts.size() > 2) {
        const auto channels = parse_decimal(parts[2], 255);
        // A channel count that is zero, above 255 or not a number is read as mono.
        media.channels = channels && *channels > 0 ? static_cast<unsigned>(*channels) : 1;
    }
}

void apply_fmtp(MediaDescription& media, std::string_view value)
{
    const size_t space = value.find(' ');
    const auto type = parse_decimal(value.substr(0, space), 127);
    if (!type || static_cast<int>(*type) != media.payloadType || space == std::string_view::npos) {
        return;
    }
    // Only the first `=` separates name and value, so the `=` padding at the end of a base64 value
    // survives. A parameter without `=` is kept with an empty value, which still counts as present
    // for format_parameter.
    for (std::string_view parameter : split_fields(value.substr(space + 1), ';')) {
        const size_t equals = parameter.find('=');
        media.fmtp.emplace_back(lowered(trimmed(parameter.substr(0, equals))),
                                equals == std::string_view::npos ? std::string()
                                                                 : std::string(trimmed(parameter.substr(equals + 1))));
    }
}

// Comma-separated base64 NAL units; a piece that does not decode is left out, as the stream
// repeats its parameter sets in-band.
void append_parameter_sets(std::vector<std::vector<uint8_t>>& sets, const std::string* text)
{
    if (!text) {
        return;
    }
    for (std::string_view piece : split_fields(*text, ',')) {
        auto decoded = base64_decoded(piece);
        // An empty NAL unit would put a bare start code into the extradata.
        if (decoded && !decoded->empty()) {
            sets.push_back(std::move(*decoded));
        }
    }
}

// A parameter that is missing, not a plain decimal number or above 32 gives the fallback.
unsigned small_number(const MediaDescription& media, std::string_view name, unsigned fallback)
{
    const std::string* text = media.format_parameter(name);
    const auto value = text ? parse_decimal(*text, 32) : std::nullopt;
    return value ? static_cast<unsigned>(*value) : fallback;
}

// A missing or empty parameter counts as zero. The comparison is on text, so anything other than
// exactly "0" counts as nonzero.
bool nonzero_parameter(const MediaDescription& media, std::string_view name)
{
    const std::string* text = media.format_parameter(name);
    return text && !text->empty() && *text != "0";
}

void settle_h264(MediaDescription& media)
{
    // The codec is set even when the stream is then found unsupported, so a caller can still name
    // it; readable() is what tells the two cases apart.
    media.codec = Codec::H264;
    append_parameter_sets(media.parameterSets, media.format_parameter("sprop-parameter-sets"));
    const std::string* mode = media.format_parameter("packetization-mode");
    // Mode 0 sends single NAL units and mode 1 adds aggregation and fragments in decoding order.
    // Mode 2 interleaves, so its units would need reordering. A missing mode means 0.
    if (mode && *mode != "0" && *mode != "1") {
        media.unsupported = "H.264 packetization-mode " + *mode;
    }
}

void settle_h265(MediaDescription& media)
{
    media.codec = Codec::H265;
    // The order of this list is the order in which extradata() writes the sets, whatever order the
    // fmtp had.
    for (const char* name : {"sprop-vps", "sprop-sps", "sprop-pps", "sprop-sei"}) {
        append_parameter_sets(media.parameterSets, media.format_parameter(name));
    }
    // Either parameter above zero puts extra order-number fields into the RTP payloads, which
    // shifts the bytes that follow them.
    if (nonzero_parameter(media, "sprop-max-don-diff") || nonzero_parameter(media, "sprop-depack-buf-nalus")) {
        media.unsupported = "H.265 with decoding order numbers";
    }
}

void settle_mpeg4_generic(MediaDescription& media)
{
    const std::string* mode = media.format_parameter("mode");
    // On this path the codec stays Unknown, so the clock and transport checks in settle_codec are
    // skipped and this reason stands.
    if (!mode || (!equals_ignoring_case(*mode, "AAC-hbr") && !equals_ignoring_case(*mode, "AAC-lbr"))) {
        media.unsupported = "mpeg4-generic mode " + (mode ? *mode : std::string("(none)"));
        return;
    }
    media.codec = Codec::AAC;
    media.aac.sizeLength = small_number(media, "sizelength", 0);
    media.aac.indexLength = small_number(media, "indexlength", 0);
    media.aac.indexDeltaLength = small_number(media, "indexdeltalength", 0);
    const std::string* config = media.format_parameter("config");
    if (config) {
        auto decoded = hex_decoded(*config);
        // A config that is not valid hex leaves audioConfig empty and does not by itself make the
        // stream unsupported.
        if (decoded) {
            media.audioConfig = std::move(*decoded);
        }
    }
    // A size length of 0 means that no access unit size could be read from the headers. The usual
    // AAC-hbr layout of 13 size bits and 3 index bits passes and makes a 16-bit header.
    if (media.aac.sizeLength == 0 || media.aac.sizeLength > 16 || media.aac.indexLength > 16 ||
        media.aac.indexDeltaLength > 16) {
        // The optional fields below change the length of each AU header, which the three lengths
        // in AacLayout could not describe. Their presence alone decides, whatever the value.
        media.unsupported = "mpeg4-generic without a usable sizelength";
    } else if (media.format_parameter("constantsize") || media.format_parameter("auxiliarydatasizelength") ||
               media.format_parameter("ctsdeltalength") || media.format_parameter("dtsdeltalength") ||
               media.format_parameter("randomaccessindication") || media.format_parameter("streamstateindication")) {
        media.unsupported = "mpeg4-generic with optional AU header fields";
    }
}

// Must run once per section, after its rtpmap and fmtp are in place: a second run would append the
// parameter sets again. A name that matches nothing leaves the codec Unknown.
void settle_codec(MediaDescription& media)
{
    const std::string& name = media.encodingName;
    if (equals_ignoring_case(name, "H264")) {
        settle_h264(media);
    } else if (equals_ignoring_case(name, "H265") || equals_ignoring_case(name, "HEVC")) {
        settle_h265(media);
    } else if (equals_ignoring_case(name, "mpeg4-generic") && equals_ignoring_case(media.mediaType, "audio")) {
        settle_mpeg4_generic(media);
    } else if (equals_ignoring_case(name, "opus")) {
        media.codec = Codec::Opus;
    } else if (equals_ignoring_case(name, "PCMA")) {
        media.codec = Codec::PCMA;
    } else if (equals_ignoring_case(name, "PCMU")) {
        media.codec = Codec::PCMU;
    }
    // This check and the next write only into an empty `unsupported`, so the first and most
    // specific reason is the one reported.
    if (media.codec != Codec::Unknown && media.clockRate == 0 && media.unsupported.empty()) {
        media.unsupported = "no clock rate";
    }
    // The prefix test lets "RTP/AVP/TCP" through and stops "RTP/SAVP", whose payloads are
    // encrypted.
    if (media.codec != Codec::Unknown && !starts_with_ignoring_case(media.protocol, "RTP/AVP") &&
        media.unsupported.empty()) {
        media.unsupported = "transport profile " + media.protocol;
    }
}

// "video 0 RTP/AVP 96": the first payload type is the one read.
bool begin_media(MediaDescription& media, std::string_view value)
{
    const std::vector<std::string_view> fields = split_fields(value, ' ');
    // The fields are type, port, protocol and the first payload type; the port is not used.
    if (fields.size() < 4) {
        return false;
    }
    media.mediaType = lowered(fields[0]);
    media.protocol = std::string(fields[2]);
    const auto type = parse_decimal(fields[3], 127);
    // A payload type that is no number up to 127 becomes -1, so no rtpmap can apply and the codec
    // stays Unknown.
    media.payloadType = type ? static_cast<int>(*type) : -1;
    apply_static_payload_type(media);
    return true;
}

}  // namespace

const char* codec_name(Codec codec)
{
    // With no default label, a compiler can warn when a new Codec value has no case here.
    switch (codec) {
    case Codec::H264: return "H.264";
    case Codec::H265: return "H.265";
    case Codec::AAC: return "AAC";
    case Codec::Opus: return "Opus";
    case Codec::PCMA: return "PCMA";
    case Codec::PCMU: return "PCMU";
    case Codec::Unknown: break;
    }
    return "unknown";
}

bool is_video(Codec codec)
{
    return codec == Codec::H264 || codec == Codec::H265;
}

// The match is exact, so callers must pass the name in lower case, as apply_fmtp stores it. If a
// name was given twice the first one wins. The pointer leads into `fmtp` and holds until that list
// changes.
const std::string* MediaDescription::format_parameter(std::string_view name) const
{
    for (const auto& entry : fmtp) {
        if (entry.first == name) {
            return &entry.second;
        }
    }
    return nullptr;
}

std::vector<uint8_t> MediaDescription::extradata() const
{
    if (codec == Codec::AAC) {
        return audioConfig;
    }
    // Audio other than AAC gets an empty result, as does video whose SDP carried no parameter
    // sets.
    std::vector<uint8_t> out;
    if (is_video(codec)) {
        for (const auto& set : parameterSets) {
            out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
            out.insert(out.end(), set.begin(), set.end());
        }
    }
    return out;
}

SdpResult parse_session_description(std::string_view text, const SdpLimits& limits)
{
    SdpResult result;
    if (text.size() > limits.bytes) {
        result.error = "an SDP of " + std::to_string(text.size()) + " bytes (at most " +
                       std::to_string(limits.bytes) + ")";
        return result;
    }
    SessionDescription session;
    bool versionSeen = false;
    // Attributes of a section are applied once it is complete: rtpmap before fmtp, whatever
    // order the server wrote them in.
    std::vector<std::string_view> rtpmaps, fmtps;
    // Closes the section last opened; before the first `m=` line there is none and it does
    // nothing. Clearing the lists keeps one section's attributes from reaching the next.
    auto finish_media = [&]() {
        if (session.media.empty()) {
            return;
        }
        MediaDescription& media = session.media.back();
        for (std::string_view rtpmap : rtpmaps) {
            apply_rtpmap(media, rtpmap);
        }
        for (std::string_view fmtp : fmtps) {
            apply_fmtp(media, fmtp);
        }
        settle_codec(media);
        rtpmaps.clear();
        fmtps.clear();
    };
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // Trimming also takes off the `\r`, so lines ending in CRLF and in a bare LF read alike.
        std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.size() < 2 || line[1] != '=') {
            continue;  // blank or not an SDP line: skipped, as the readers of the field do
        }
        const char type = line[0];
        const std::string_view value = line.substr(2);
        if (type == 'v') {
            versionSeen = true;
        } else if (type == 'm') {
            // Has to come before the new entry is added, as finish_media works on the last one in
            // the list.
            finish_media();
            if (session.media.size() >= limits.media) {
                result.error = "an SDP of more than " + std::to_string(limits.media) + " media sections";
                return result;
            }
            session.media.emplace_back();
            if (!begin_media(session.media.back(), value)) {
                // The section is kept all the same, so the attributes that follow land here and
                // not on the section before it.
                session.media.back().unsupported = "a media line that does not parse";
            }
        } else if (type == 'a') {
            const size_t colon = value.find(':');
            const std::string_view name = value.substr(0, colon);
            // An attribute without a colon has its whole text as name and an empty value.
            const std::string_view attribute = colon == std::string_view::npos ? std::string_view() : trimmed(value.substr(colon + 1));
            // Before the first `m=` line an attribute belongs to the session, and only control and
            // range are kept there.
            if (session.media.empty()) {
                if (name == "control") {
                    session.control = std::string(attribute);
                } else if (name == "range") {
                    session.range = std::string(attribute);
                }
            } else if (name == "rtpmap") {
                rtpmaps.push_back(attribute);
            } else if (name == "fmtp") {
                fmtps.push_back(attribute);
            } else if (name == "control") {
                session.media.back().control = std::string(attribute);
            }
        }
    }
    // No `m=` line follows the last section, so it is closed here.
    finish_media();
    // A `v=` line anywhere is enough. Without one, as with an HTML error page or an empty body,
    // the sections gathered are dropped and only the error is returned.
    if (!versionSeen) {
        result.error = "an answer to DESCRIBE that is no SDP";
        return result;
    }
    result.description = std::move(session);
    return result;
}

}  // namespace rtsp
