#ifndef VDZ_RECORDER_PICTURE_ASSEMBLY_H
#define VDZ_RECORDER_PICTURE_ASSEMBLY_H

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "media/packet_info.h"
#include "media/picture_packets.h"
#include "vodevidedazod.h"

// One packet per coded picture: the slices of a picture, and the parameter sets or delimiter
// sent ahead of it in packets of their own, are joined into the picture's packet. A picture
// is passed on when the next one begins, with the packets of other streams read since;
// packets that hold no picture are dropped.
class PictureAssembly {
public:
    explicit PictureAssembly(const InputWrapper& input) : input(input) {}

    template <typename Next>
    void take(std::shared_ptr<AVPacketWrapper> packet, Next&& next)
    {
        if (packet_stream(*packet) != input.videoIndex) {
            if (pending) {
                behind.push_back(std::move(packet));  // keeps its place after the picture
            } else {
                next.take(std::move(packet));
            }
            return;
        }
        const PictureFacts facts = picture_facts(input, *packet);
        if (pending && continues_picture(*pending, pendingFacts, *packet, facts)) {
            if (append_to_picture(input, *pending, pendingFacts, *packet, facts) < 0) {
                throw std::bad_alloc();
            }
            return;
        }
        flush(next);
        pending = std::move(packet);
        pendingFacts = facts;
    }

    template <typename Next>
    void flush(Next&& next)
    {
        if (pending && carries_picture(pendingFacts)) {
            next.take(std::move(pending));
        }
        pending.reset();
        for (std::shared_ptr<AVPacketWrapper>& packet : behind) {
            next.take(std::move(packet));
        }
        behind.clear();
    }

private:
    const InputWrapper& input;
    std::shared_ptr<AVPacketWrapper> pending;
    PictureFacts pendingFacts;  // each packet's units are walked once, when it is taken
    std::vector<std::shared_ptr<AVPacketWrapper>> behind;
};

#endif
