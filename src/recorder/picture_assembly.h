#ifndef VDZ_RECORDER_PICTURE_ASSEMBLY_H
#define VDZ_RECORDER_PICTURE_ASSEMBLY_H

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "codec/coded_picture.h"
#include "recorder/picture_bound.h"
#include "vodevidedazod.h"

// One packet per coded picture, in every H.264 or HEVC stream in start-code form: the slices
// of a picture, and the parameter sets or delimiter sent ahead of it in packets of their own,
// are joined into the picture's packet. A picture is passed on when the next one of its
// stream begins; packets read after it (of any stream) keep their place behind it.
//
// Nothing makes a picture grow for ever: a packet that cannot be judged (no start code: a
// fragment whose start was lost) ends the picture before it and is dropped; a new timestamp
// or the start of a picture ends it too; and a picture past its stream's bound is dropped
// with one line. After a drop the stream goes on at its next keyframe. Packets that hold
// no picture (only parameter sets or SEI) are dropped.
class PictureAssembly {
public:
    explicit PictureAssembly(const InputWrapper& input);

    template <typename Next>
    void take(std::shared_ptr<AVPacketWrapper> packet, Next&& next)
    {
        add(std::move(packet));
        passOn(next);
    }

    // Passes on everything held, the pictures still open as they are.
    template <typename Next>
    void flush(Next&& next)
    {
        closeAll();
        passOn(next);
    }

    // The input has given up on a silent camera: what its parser hands over from now on is
    // the picture it held, which must look like one.
    void inputStalled() { stalled = true; }

private:
    // A packet in reading order: open while it is a picture that may still grow; empty once
    // dropped.
    struct Slot {
        std::shared_ptr<AVPacketWrapper> packet;
        bool open = false;
    };
    struct Stream {
        bool judged = false;
        Slot* picture = nullptr;  // the open one; deque elements stay where they are
        PictureFacts facts;       // each packet's units are walked once, when it is taken
        PictureBound bound;
        bool awaitingKeyframe = false;
    };

    void add(std::shared_ptr<AVPacketWrapper> packet);
    // The stream's open picture is complete: kept, or dropped.
    void close(Stream& stream, int32_t index);
    void closeAll();
    void drop(Stream& stream, int32_t index, Slot& slot, int64_t bytes);

    template <typename Next>
    void passOn(Next& next)
    {
        while (!slots.empty() && !slots.front().open) {
            if (slots.front().packet) {
                next.take(std::move(slots.front().packet));
            }
            slots.pop_front();
        }
    }

    const InputWrapper& input;
    std::vector<Stream> streams;
    std::deque<Slot> slots;
    bool stalled = false;
};

#endif
