// The sound goes into the file its time belongs to, whatever its place in the queue: a camera
// sends it after the pictures of its time (packed into frames, or through an encoder's delay)
// or before them (pictures a busy encoder took long over). A fixture's packets are put into
// the queue in such orders, written by the segment writer into 1-s files and read back: the
// files hold every audio frame from the first keyframe on, once, in order, each starting
// within one frame of its pictures.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "media/media_records.h"
#include "media_file.h"
#include "recorder/queue_bound.h"
#include "recorder/segment_writer.h"
#include "report_log.h"
#include "temp_dir.h"

namespace {

ReportLog sideReports;
void log_report(std::string id, std::string status, std::string detail)
{
    sideReports.add(id.c_str(), status.c_str(), detail.c_str());
}

struct Order {
    const char* name;
    int64_t soundLateMs;  // each sound packet is queued as if read this much after its time
};

void PrintTo(const Order& o, std::ostream* os) { *os << o.name; }

class SoundInTheQueue : public testing::TestWithParam<Order> {};

TEST_P(SoundInTheQueue, GoesIntoTheFileItsTimeBelongsTo)
{
    const Order& order = GetParam();
    // gop26_audio.mkv: video at index 0 from 21 ms, keyframes every 26 frames; AAC at index 1
    // from 0 ms; both in milliseconds.
    std::shared_ptr<InputWrapper> input = make_input_record(fixture("gop26_audio.mkv"));
    ASSERT_GE(open_and_probe(input.get()), 0);
    ASSERT_EQ(input->videoIndex, 0);
    struct Queued {
        int64_t at;
        std::shared_ptr<AVPacketWrapper> packet;
    };
    std::vector<Queued> read;
    int64_t firstKeyframe = -1;
    for (;;) {
        std::shared_ptr<AVPacketWrapper> packet = make_packet_record();
        if (read_input(input.get(), packet->packet) < 0) {
            break;
        }
        const bool sound = packet->packet->stream_index == 1;
        if (!sound && firstKeyframe < 0 && (packet->packet->flags & AV_PKT_FLAG_KEY)) {
            firstKeyframe = packet->packet->pts;
        }
        read.push_back({packet->packet->dts + (sound ? order.soundLateMs : 0), std::move(packet)});
    }
    std::stable_sort(read.begin(), read.end(), [](const Queued& a, const Queued& b) { return a.at < b.at; });

    const MediaFile source = read_media_file(fixture("gop26_audio.mkv"));
    std::vector<size_t> expected;  // the sound from the first keyframe's time on
    for (const PacketInfo& p : source.packetsOf(1)) {
        if (p.pts >= firstKeyframe) {
            expected.push_back(p.dataHash);
        }
    }

    PacketQueue queue;
    WriterHandOff handOff(queue);
    QueueBound bound(handOff);
    handOff.follow(input->videoIndex);
    bound.follow(*input);
    for (Queued& q : read) {
        bound.push(std::move(q.packet));
    }
    queue.push_end_marker();
    TempDir dir;
    const std::string id = std::string("side-") + order.name;
    const OptionSet options{{"vcodec", "copy"}};
    const SegmentWriter::Settings settings{id, dir.file("av"), options, 1, log_report, nullptr};
    std::atomic<bool> stopFlag{false};
    EXPECT_EQ(SegmentWriter(settings, queue, handOff, bound, stopFlag).Run(input.get()), 0u);

    const std::vector<std::string> files = sideReports.files(id);
    ASSERT_EQ(files.size(), 2u);
    std::vector<size_t> written;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const MediaFile file = read_media_file(f);
        ASSERT_EQ(file.streams.size(), 2u);
        EXPECT_GE(file.firstSeconds(1), 0);
        EXPECT_LT(file.firstSeconds(1), 1024.0 / 48000) << "more than one audio frame after the pictures";
        for (const PacketInfo& p : file.packetsOf(1)) {
            written.push_back(p.dataHash);
        }
    }
    EXPECT_EQ(written, expected) << "audio frames lost, repeated or out of order across the cut";
}

INSTANTIATE_TEST_SUITE_P(Orders, SoundInTheQueue,
                         testing::Values(Order{"InStep", 0}, Order{"QuarterOfASecondLate", 250},
                                         Order{"TwoFramesLate", 80}, Order{"QuarterOfASecondEarly", -250}),
                         [](const testing::TestParamInfo<Order>& info) { return info.param.name; });

}  // namespace
