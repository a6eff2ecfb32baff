// The streams beside the main video (sound, a second video stream) go into the file their
// time belongs to, not the one open when they were read. A camera sends them interleaved by
// when each was ready, not by when it was captured: sound packed into frames of tens of
// milliseconds, or re-encoded with an encoder's delay, comes after the pictures of its time;
// pictures a busy encoder took long over come after their sound. Cut by reading order, a file
// would end with the next one's sound and the next would begin without its own.
//
// So each packet of a side stream, timed by its dts, is written at once only while it
// surely lies before the file's cut (before the segment length, or before the video written
// so far); past that it is held until the video shows where it goes. At a cut at keyframe
// K, the held packets before K's time go into the file, and it stays open a little longer
// for those still to come (up to a second of video); the rest, and the video read meanwhile,
// begin the next file after K. A second video stream, which can begin a file only at a
// keyframe of its own, stays in the file before the cut up to that keyframe: so it decodes
// whole in both, nothing lost at the cut. A stream whose time lies more than a second from the
// video's is on a clock of its own and is written as it comes.
#ifndef VDZ_RECORDER_SIDE_STREAMS_H
#define VDZ_RECORDER_SIDE_STREAMS_H

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "vodevidedazod.h"

class SideStreams {
public:
    using Packet = std::shared_ptr<AVPacketWrapper>;

    explicit SideStreams(const InputWrapper& input);

    // A packet of a stream beside the input's video.
    bool isSide(const AVPacketWrapper& packet) const;

    // A file was opened; its keyframe has not come yet.
    void fileOpened();
    // The file's first keyframe, of time startUs, was written; it may be cut past limitMs.
    // What was held for it from its start on is ready, what came before is dropped.
    void fileBegan(int64_t startUs, int32_t limitMs);
    // A packet of a side stream taken from the queue: ready at once, or held.
    void take(Packet packet);
    // A video packet of dts dtsUs is being written: what is held from before it is ready.
    void videoAt(int64_t dtsUs);

    // The file ends at a keyframe of time cutUs that begins the next one: what is held from
    // before it is ready, the rest is kept for the next file.
    void cutAt(int64_t cutUs);
    // After the cut, a side packet taken from the queue: true when it goes into the file
    // before the cut (it is ready then); false when it belongs after it.
    bool lateForCut(const Packet& packet);
    // Every side stream of the file has shown a packet from the cut on.
    bool allPastCut() const;
    // The file ends without a keyframe to begin the next (a stall, the end, a jump in the
    // timestamps): whatever is held goes into it.
    void fileEnds();

    // Packets to write into the current file now, in order; the caller takes them.
    std::vector<Packet>& ready() { return toWrite; }
    // What the next file begins with after its keyframe, in reading order.
    std::deque<Packet> takeKept();
    // Packets held or kept that no file took.
    size_t unwritten() const { return held.size() + kept.size(); }

private:
    // The most held before a file's first keyframe: some seconds of sound.
    static constexpr size_t kMaxHeld = 1024;

    int64_t timeOf(const AVPacketWrapper& packet) const;  // its dts, in microseconds
    bool onOwnClock(int64_t us) const;
    // Whether a packet of time us goes into the file before the cut; the first that does
    // not takes its stream past the cut.
    bool beforeCut(const AVPacketWrapper& packet, int64_t us);
    void release(int64_t beforeUs);

    const InputWrapper& input;
    std::vector<uint8_t> video;     // per stream: a video stream
    std::vector<uint8_t> seen;      // per stream: had packets in this file
    std::vector<uint8_t> pastCut;   // per stream: showed a packet from the cut on
    bool began = false;
    int64_t writeBeforeUs;          // side packets before this surely belong to the file
    int64_t videoUs;                // dts of the latest video written, or unknown
    int64_t cutUs;
    std::deque<Packet> held;
    std::deque<Packet> kept;
    std::vector<Packet> toWrite;
};

#endif
