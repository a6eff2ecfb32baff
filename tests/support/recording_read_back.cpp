/*
 * Decodes each file of a recording in one pass and turns what does not hold into fault sentences.
 * read_back_file gives video streams a PictureDecoder and audio streams an AudioDecoder, feeds
 * them packets in file order, flushes them, and then compares the numbers drawn in the pictures
 * with the marker blocks in the sound. read_back_recording does this for each path and checks the
 * seam between neighbours, so the paths must come in recording order. A time that cannot be told
 * is NAN and is tested for before it is compared.
 */
#include "recording_read_back.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

#include "camera/frame_marker.h"
#include "media_file.h"

namespace {

// Blocks this close to the start of a file's sound may be unclean, or read as another: a
// decoder that starts at a cut has no overlap from before (AAC, Opus) for its first frames.
constexpr int kWarmUpFrames = 2;

// The attribute lets the compiler check the arguments against the pattern. Text beyond 511
// characters is cut.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...)
{
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// Decodes one video stream straight into the StreamReadBack it was given, which must stay where it
// is for as long as the decoder lives. Packets go to decode in file order, then finish is called
// once. markers and pictureSeconds get one entry per picture, so the same index means the same
// picture in both.
class PictureDecoder {
public:
    PictureDecoder(const AVStream* stream, StreamReadBack& out) : out_(out), timeBase_(stream->time_base)
    {
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!context_ || avcodec_parameters_to_context(context_, stream->codecpar) < 0) {
            // The destructor does not run for a constructor that throws, so the context is freed
            // here and in the next failure branch.
            avcodec_free_context(&context_);
            throw std::runtime_error("no decoder");
        }
        context_->thread_count = 1;  // errors belong to the picture they are counted for
        if (avcodec_open2(context_, codec, nullptr) < 0 || !(frame_ = av_frame_alloc())) {
            avcodec_free_context(&context_);
            throw std::runtime_error("cannot open the decoder");
        }
    }
    ~PictureDecoder()
    {
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    PictureDecoder(const PictureDecoder&) = delete;
    PictureDecoder& operator=(const PictureDecoder&) = delete;

    void decode(const AVPacket* packet)
    {
        // A refused packet counts as one error; pictures from earlier packets may still be
        // waiting, so receive runs regardless.
        if (avcodec_send_packet(context_, packet) < 0) {
            out_.errors++;
        }
        receive();
    }
    void finish()
    {
        // The null packet makes the decoder hand out the pictures it held back for reordering.
        if (avcodec_send_packet(context_, nullptr) >= 0) {
            receive();
        }
    }

private:
    void receive()
    {
        while (avcodec_receive_frame(context_, frame_) >= 0) {
            if (out_.pictures == 0) {
                out_.firstPictureKey = is_key_frame(frame_);
                // Without a timestamp firstSeconds is left as it was, and the start of the sound
                // is then compared with nothing.
                if (frame_->best_effort_timestamp != AV_NOPTS_VALUE) {
                    out_.firstSeconds = static_cast<double>(frame_->best_effort_timestamp) * av_q2d(timeBase_);
                }
            }
            // A picture counts as one error even when both signs are set.
            if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) {
                out_.errors++;
            }
            const int32_t marker = vdz_marker_read(frame_->data[0], frame_->linesize[0], frame_->width, frame_->height);
            out_.markers.push_back(marker);
            // NAN holds the place of a missing time, which keeps this list as long as markers.
            out_.pictureSeconds.push_back(frame_->best_effort_timestamp == AV_NOPTS_VALUE
                                              ? NAN
                                              : static_cast<double>(frame_->best_effort_timestamp) * av_q2d(timeBase_));
            out_.pictures++;
            av_frame_unref(frame_);
        }
    }

    StreamReadBack& out_;
    AVRational timeBase_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// Camera time minus file time of the pictures whose number reads, NAN without one: the
// median, so one picture shown longer (a muxer's way to start a track late) moves it not.
double cameraOffsetOf(const StreamReadBack& video, int fps)
{
    std::vector<double> offsets;
    for (size_t i = 0; i < video.markers.size(); i++) {
        if (video.markers[i] >= 0 && !std::isnan(video.pictureSeconds[i])) {
            // At 30 fps, picture 90 shown at 1.0 s gives 90 / 30 - 1.0 = 2.0: the file begins two
            // seconds into camera time.
            offsets.push_back(static_cast<double>(video.markers[i]) / fps - video.pictureSeconds[i]);
        }
    }
    if (offsets.empty()) {
        return NAN;
    }
    // nth_element puts just the middle value in its place, which is cheaper than a full sort. An
    // even count takes the upper of the two middle values: index 2 of 4.
    std::nth_element(offsets.begin(), offsets.begin() + static_cast<long>(offsets.size() / 2), offsets.end());
    return offsets[offsets.size() / 2];
}

// Returns early where the later checks would merely repeat the cause: without packets there are no
// pictures, and without pictures no numbers.
void checkVideo(const StreamReadBack& s, const ReadBackExpectations& expect, std::vector<std::string>& faults)
{
    const std::string name = format("video stream %d", s.index);
    if (s.packets == 0) {
        faults.push_back(name + " has no packet");
        return;
    }
    if (!s.firstPacketKey) {
        faults.push_back(name + " begins with a packet that is no keyframe");
    }
    if (s.pictures == 0) {
        faults.push_back(name + ": no picture decodes");
        return;
    }
    if (!s.firstPictureKey) {
        faults.push_back(name + ": the first picture decoded is no keyframe");
    }
    if (s.errors > 0) {
        faults.push_back(format("%s: %d decode errors in %d pictures", name.c_str(), s.errors, s.pictures));
    }
    if (!expect.frameMarker) {
        return;
    }
    int unreadable = 0, jumps = 0;
    std::string firstJump;
    for (size_t i = 0; i < s.markers.size(); i++) {
        if (s.markers[i] < 0) {
            // An unreadable number is counted here and not as a jump, since neither it nor the
            // picture after it has a neighbour to compare with. 5, 6, 8 is one jump, from 6 to 8;
            // 5, unreadable, 9 is one unreadable picture and no jump.
            unreadable++;
        } else if (i > 0 && s.markers[i - 1] >= 0 && s.markers[i] != s.markers[i - 1] + 1) {
            // Each jump is counted but the first alone is spelled out, so a badly broken stream
            // still gives one short fault.
            if (jumps++ == 0) {
                firstJump = format(", first from %lld to %lld", static_cast<long long>(s.markers[i - 1]),
                                   static_cast<long long>(s.markers[i]));
            }
        }
    }
    if (unreadable > 0) {
        faults.push_back(format("%s: %d pictures without a readable number", name.c_str(), unreadable));
    }
    if (jumps > 0) {
        faults.push_back(format("%s: the numbers jump %d times%s", name.c_str(), jumps, firstJump.c_str()));
    }
}

// Ends at the first finding that leaves nothing further to examine; refused packets and timestamp
// gaps are reported and the marker is still checked.
void checkAudio(const StreamReadBack& s, const ReadBackExpectations& expect, std::vector<std::string>& faults)
{
    const DecodedAudio& a = s.audio;
    if (!a.ok) {
        faults.push_back(format("audio stream %d (%s) has no decoder", s.index, avcodec_get_name(s.codec)));
        return;
    }
    if (a.samples.empty()) {
        faults.push_back(format("audio stream %d: %d packets, no sound decoded", s.index, s.packets));
        return;
    }
    if (a.errors > 0) {
        faults.push_back(format("audio stream %d: %d packets refused by the decoder", s.index, a.errors));
    }
    if (a.timestampGaps > 0) {
        faults.push_back(format("audio stream %d: its timestamps skip or go back %d times, first at %.3f s by %lld samples",
                                s.index, a.timestampGaps, a.firstGapSeconds, static_cast<long long>(a.firstGapSamples)));
    }
    if (!expect.audioMarker) {
        return;
    }
    if (s.track.empty()) {
        faults.push_back(format("audio stream %d: too little sound to read the marker", s.index));
        return;
    }
    // Blocks that begin inside the warm-up are left out here and in the purity check below. With
    // AAC frames of 1024 samples, checking starts at sample 2048.
    if (const int breaks = s.track.breaks(kWarmUpFrames * a.frameSamples)) {
        faults.push_back(format("audio stream %d: the marker's blocks skip or repeat %d times", s.index, breaks));
    }
    if (const int impure = s.track.impureFrom(kWarmUpFrames * a.frameSamples)) {
        faults.push_back(format("audio stream %d: %d blocks of %zu are not one block each (sound cut or doubled inside them)",
                                s.index, impure, s.track.blocks.size()));
    }
}

}  // namespace

const StreamReadBack* FileReadBack::firstOf(AVMediaType type) const
{
    for (const StreamReadBack& s : streams) {
        if (s.type == type) {
            return &s;
        }
    }
    return nullptr;
}

// Camera time of the first decoded sample, which may lie before the first whole block. firstBlock
// must have been set by read_back_file, as it anchors the blocks to the camera's count.
double FileReadBack::soundStartCameraSeconds() const
{
    const StreamReadBack* a = firstOf(AVMEDIA_TYPE_AUDIO);
    return a && !a->track.empty() ? a->track.cameraSeconds(0, a->firstBlock) : NAN;
}

double FileReadBack::soundEndCameraSeconds() const
{
    const StreamReadBack* a = firstOf(AVMEDIA_TYPE_AUDIO);
    // The sample count is the index one past the last sample, so this is where the next file's
    // first sample belongs. With no sound lost or repeated, it equals that file's
    // soundStartCameraSeconds.
    return a && !a->track.empty()
               ? a->track.cameraSeconds(static_cast<double>(a->audio.samples.size()), a->firstBlock)
               : NAN;
}

FileReadBack read_back_file(const std::string& path, const ReadBackExpectations& expect)
{
    FileReadBack file;
    file.path = path;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, ("file:" + path).c_str(), nullptr, nullptr) < 0) {
        file.faults.push_back("does not open");
        return file;
    }
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closer(
        input, [](AVFormatContext* c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(input, nullptr) < 0) {
        file.faults.push_back("its streams cannot be probed");
        return file;
    }
    file.ok = true;
    // Sized once, before the decoders are made: each PictureDecoder keeps a reference to its
    // element, and growing the vector later would leave it dangling.
    file.streams.resize(input->nb_streams);
    // Both lists are indexed by stream. An entry stays null for a stream of another kind, or for
    // one whose decoder could not be made, and its packets are then merely counted.
    std::vector<std::unique_ptr<PictureDecoder>> pictures(input->nb_streams);
    std::vector<std::unique_ptr<AudioDecoder>> sounds(input->nb_streams);
    for (unsigned i = 0; i < input->nb_streams; i++) {
        const AVStream* st = input->streams[i];
        StreamReadBack& s = file.streams[i];
        s.index = static_cast<int>(i);
        s.type = st->codecpar->codec_type;
        s.codec = st->codecpar->codec_id;
        try {
            if (s.type == AVMEDIA_TYPE_VIDEO) {
                pictures[i] = std::make_unique<PictureDecoder>(st, s);
            } else if (s.type == AVMEDIA_TYPE_AUDIO) {
                sounds[i] = std::make_unique<AudioDecoder>(st->codecpar, st->time_base);
            }
        } catch (const std::runtime_error&) {
            // Left without a decoder: reported by the stream's check.
        }
    }
    AVPacket* packet = av_packet_alloc();
    while (packet && av_read_frame(input, packet) >= 0) {
        const auto i = static_cast<size_t>(packet->stream_index);
        StreamReadBack& s = file.streams[i];
        // The flag is taken from the first packet stored, which is what a player meets first;
        // firstPictureKey tells the same of the first picture decoded.
        if (s.packets++ == 0) {
            s.firstPacketKey = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        }
        if (pictures[i]) {
            pictures[i]->decode(packet);
        } else if (sounds[i]) {
            sounds[i]->decode(packet);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);

    // The decoders are flushed before anything is judged, because the last pictures and samples
    // come out there and the offset is a median over all pictures.
    for (size_t i = 0; i < file.streams.size(); i++) {
        StreamReadBack& s = file.streams[i];
        if (pictures[i]) {
            pictures[i]->finish();
            s.cameraOffset = cameraOffsetOf(s, expect.fps);
        } else if (sounds[i]) {
            sounds[i]->finish();
            s.audio = sounds[i]->result();
            s.firstSeconds = s.audio.firstSeconds;
        }
        // Stands apart from the branches above so that a video stream without a decoder is checked
        // too, and reported as one where no picture decodes.
        if (s.type == AVMEDIA_TYPE_VIDEO) {
            checkVideo(s, expect, file.faults);
        }
    }
    const StreamReadBack* video = file.firstOf(AVMEDIA_TYPE_VIDEO);
    if (!video) {
        file.faults.push_back("no video stream");
    }
    // Found by hand because firstOf returns a const pointer and the track is written below.
    // Further audio streams are decoded but not checked.
    StreamReadBack* audio = nullptr;
    for (StreamReadBack& s : file.streams) {
        if (s.type == AVMEDIA_TYPE_AUDIO && !audio) {
            audio = &s;
        }
    }
    if (!audio) {
        if (expect.audio) {
            file.faults.push_back("no audio stream");
        }
        // What follows compares sound with pictures or with the marker, so a file without sound is
        // done here.
        return file;
    }
    if (expect.audioMarker && audio->audio.rate > 0) {
        // The track has to be read before checkAudio, which reports an empty one as too little
        // sound.
        audio->track = read_audio_marker(audio->audio.samples, audio->audio.rate, expect.fps);
        // Numbered near where the pictures put the sound's first whole block.
        const double videoOffset = video && !std::isnan(video->cameraOffset) ? video->cameraOffset : 0;
        // File time at which the first whole block begins: sound from 0.02 s with a phase of 480
        // samples at 48000 Hz gives 0.03 s. With a video offset of 2.0 s, no lag and 30 fps, the
        // block expected there is 2.03 * 30 = 60.9. A block tells its number only modulo the
        // period, so this estimate decides which repetition it belongs to.
        const double blockStart = audio->audio.firstSeconds + audio->track.phase / audio->audio.rate;
        // Numbered from a block after the decoder's warm-up, whose first blocks can read as
        // their neighbour's (at 8 kHz two AAC frames are six blocks).
        audio->firstBlock = audio->track.firstBlockNear((blockStart + videoOffset - expect.audioLagSeconds) * expect.fps,
                                                        kWarmUpFrames * audio->audio.frameSamples);
    }
    checkAudio(*audio, expect, file.faults);
    if (video && !std::isnan(video->firstSeconds) && !audio->audio.samples.empty()) {
        // Positive when the sound starts after the pictures. One audio frame either way is
        // allowed, as sound is cut in whole frames: 1024 samples at 48000 Hz are 21.3 ms.
        file.startGapSeconds = audio->firstSeconds - video->firstSeconds;
        const double frame = static_cast<double>(audio->audio.frameSamples) / audio->audio.rate;
        if (std::abs(file.startGapSeconds) > frame) {
            file.faults.push_back(format("sound starts %+.1f ms from the pictures, more than an audio frame (%.1f ms)",
                                         1000 * file.startGapSeconds, 1000 * frame));
        }
    }
    if (video && !std::isnan(video->cameraOffset) && !audio->track.empty()) {
        // Camera time minus file time at the first sample, the same measure as the pictures'
        // cameraOffset, so that the two can be subtracted.
        const double soundOffset = audio->track.cameraSeconds(0, audio->firstBlock) - audio->audio.firstSeconds;
        // Positive when the sound comes later than the pictures by more than the expected lag. A
        // picture offset of 2.000 s, a sound offset of 1.950 s and a lag of 0.020 s leave 0.030 s,
        // reported as +30.0 ms.
        file.syncSeconds = video->cameraOffset - soundOffset - expect.audioLagSeconds;
        if (std::abs(file.syncSeconds) > expect.syncToleranceSeconds) {
            file.faults.push_back(format("sound %+.1f ms out of step with the pictures", 1000 * file.syncSeconds));
        }
    }
    return file;
}

// One line per file, such as "b.mp4: 250 pictures #250..#499, aac 10.000 s, starts +0.0 ms, step
// +1.2 ms". Parts without a value are left out.
std::string RecordingReadBack::summary() const
{
    std::string out;
    for (const FileReadBack& f : files) {
        const StreamReadBack* v = f.firstOf(AVMEDIA_TYPE_VIDEO);
        const StreamReadBack* a = f.firstOf(AVMEDIA_TYPE_AUDIO);
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
        out += f.path.substr(f.path.rfind('/') + 1) + ":";
        if (v) {
            out += format(" %d pictures", v->pictures);
            if (!v->markers.empty()) {
                out += format(" #%lld..#%lld", static_cast<long long>(v->markers.front()),
                              static_cast<long long>(v->markers.back()));
            }
        }
        if (a) {
            // A rate of 0 would divide by zero, so the length is then given as 0.
            out += format(", %s %.3f s", avcodec_get_name(a->codec),
                          a->audio.rate ? static_cast<double>(a->audio.samples.size()) / a->audio.rate : 0.0);
            if (!std::isnan(f.startGapSeconds)) {
                out += format(", starts %+.1f ms", 1000 * f.startGapSeconds);
            }
            if (!std::isnan(f.syncSeconds)) {
                out += format(", step %+.1f ms", 1000 * f.syncSeconds);
            }
        }
        out += "\n";
    }
    return out;
}

// The faults of each file are repeated here with its path in front, followed by those of the
// seams, so the recording's list is complete by itself.
RecordingReadBack read_back_recording(const std::vector<std::string>& paths, const ReadBackExpectations& expect)
{
    RecordingReadBack recording;
    for (const std::string& path : paths) {
        recording.files.push_back(read_back_file(path, expect));
        for (const std::string& fault : recording.files.back().faults) {
            recording.faults.push_back(path + ": " + fault);
        }
    }
    // Starts at 1 because a seam needs a file before it; a single file has none. files no longer
    // grows here, so the references below stay valid.
    for (size_t n = 1; n < recording.files.size(); n++) {
        const FileReadBack& before = recording.files[n - 1];
        const FileReadBack& after = recording.files[n];
        const std::string between = before.path + " -> " + after.path + ": ";
        if (expect.frameMarker) {
            for (const StreamReadBack& s : after.streams) {
                // Streams are paired by index, so one that the earlier file does not have is
                // passed over.
                if (s.type != AVMEDIA_TYPE_VIDEO || static_cast<size_t>(s.index) >= before.streams.size()) {
                    continue;
                }
                const std::vector<int64_t>& earlier = before.streams[static_cast<size_t>(s.index)].markers;
                if (earlier.empty() || s.markers.empty()) {
                    continue;
                }
                const int64_t last = *std::max_element(earlier.begin(), earlier.end());
                const int64_t next = *std::min_element(s.markers.begin(), s.markers.end());
                // The highest number before the cut and the lowest after it must be neighbours:
                // 249 and 250 pass, 249 and 252 mean that two pictures are missing, 249 and 249
                // that one is repeated.
                if (next != last + 1) {
                    recording.faults.push_back(between + format("video stream %d goes from picture %lld to %lld", s.index,
                                                                static_cast<long long>(last),
                                                                static_cast<long long>(next)));
                }
            }
        }
        // Both are camera times, so they compare directly even though each file's own clock starts
        // anew.
        const double end = before.soundEndCameraSeconds(), start = after.soundStartCameraSeconds();
        const StreamReadBack* sound = after.firstOf(AVMEDIA_TYPE_AUDIO);
        if (expect.audioMarker && sound && !std::isnan(end) && !std::isnan(start)) {
            // A quarter of an audio frame: a frame lost or doubled at the cut is past it.
            const double frame = static_cast<double>(sound->audio.frameSamples) / sound->audio.rate;
            // At 1024 samples and 48000 Hz the limit is 5.3 ms. An end at 10.000 s and a start at
            // 10.021 s give 21 ms lost; a start before the end means that the sound in between is
            // in both files.
            if (std::abs(start - end) > frame / 4) {
                recording.faults.push_back(between + format("%.1f ms of sound %s", 1000 * std::abs(start - end),
                                                            start > end ? "lost" : "repeated"));
            }
        }
    }
    return recording;
}
