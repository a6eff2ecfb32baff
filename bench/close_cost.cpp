// What closing a file costs: the library's files are written in fragments and finished into
// classic form at close, now in place (the classic moov written into the room the output kept
// for it, the fragments' headers turned into free boxes, no copy, no rename); before, into a
// copy (the moov built from the fragments' boxes and the sample bytes copied, fsync, rename,
// fsync of the directory), before that by a demux and mux stream copy in place of the
// box-level copy, and before that they were written classic with faststart's second pass at
// close. All are measured on the same packets, written into DIR, with the wall time, this
// thread's CPU time and the bytes read and written (/proc/self/io) of the writing and of the
// close, and the share of the fsyncs.
//
//   close_cost SOURCE.mp4 DIR [ROUNDS] [SEGMENT_SECONDS]
//
// The in-place rows write the room for the index the recorder's output keeps for a segment
// of SEGMENT_SECONDS (10 unless given); their "copy" is the in-place writes alone.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "finish/classic_finish.h"
#include "finish/durable_file.h"
#include "finish/fd_file.h"
#include "finish/fragments_to_classic.h"
#include "finish/in_place_finish.h"
#include "media/classic_remux.h"
#include "media/save_mp4_output.h"
#include "mp4/layout.h"
#include "vodevidedazod.h"

namespace {

using Clock = std::chrono::steady_clock;

Mp4Layout layout_of(const std::string& path)
{
    Mp4Layout layout;
    if (read_file_layout(path, layout) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return layout;
}

// The writes alone: nothing waits for the disk.
class NoBarrier final : public Barrier {
public:
    int wait() override { return 0; }
};

struct Io {
    int64_t rchar = 0, wchar = 0, readBytes = 0, writeBytes = 0;  // writeBytes less cancelled
};

Io io_now()
{
    std::ifstream in("/proc/self/io");
    Io io;
    std::string key;
    int64_t value;
    while (in >> key >> value) {
        if (key == "rchar:") io.rchar = value;
        if (key == "wchar:") io.wchar = value;
        if (key == "read_bytes:") io.readBytes = value;
        if (key == "write_bytes:") io.writeBytes += value;
        // Dirty pages of a file replaced before they reached the disk never get there.
        if (key == "cancelled_write_bytes:") io.writeBytes -= value;
    }
    return io;
}

double cpu_ms()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

struct Phase {
    double wallMs = 0, cpuMs = 0;
    Io io;
};

struct Meter {
    Clock::time_point wall = Clock::now();
    double cpu = cpu_ms();
    Io io = io_now();
    Phase done() const
    {
        const Io now = io_now();
        return {std::chrono::duration<double, std::milli>(Clock::now() - wall).count(), cpu_ms() - cpu,
                {now.rchar - io.rchar, now.wchar - io.wchar, now.readBytes - io.readBytes, now.writeBytes - io.writeBytes}};
    }
};

struct Result {
    Phase write, close, fsync, copy;
    int64_t fileBytes = 0;
};

// Writes every packet of source into path with the given movflags; close_file closes it.
template <typename Close>
Result mux(const std::string& source, const std::string& path, const char* movflags, bool fragments, Close close_file,
           int32_t roomForSegment = -1)
{
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    if (avformat_open_input(&in, source.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(in, nullptr) < 0 ||
        avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()) < 0) {
        std::fprintf(stderr, "cannot open %s\n", source.c_str());
        std::exit(1);
    }
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* st = avformat_new_stream(out, nullptr);
        avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar);
        st->codecpar->codec_tag = 0;
        st->time_base = in->streams[i]->time_base;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", movflags, 0);
    if (fragments) {
        av_dict_set(&options, "frag_duration", "1000000", 0);
        av_dict_set(&options, "flush_packets", "1", 0);
    }
    // Read everything first: the source's reading is not the writer's cost.
    std::vector<AVPacket*> packets;
    for (AVPacket* p = av_packet_alloc(); av_read_frame(in, p) >= 0; p = av_packet_alloc()) {
        packets.push_back(p);
    }
    Result result;
    Meter writing;
    if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, &options) < 0 ||
        (roomForSegment >= 0 && write_index_room(out->pb, classic_index_room(out, roomForSegment, in)) < 0)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    for (AVPacket* p : packets) {
        av_packet_rescale_ts(p, in->streams[p->stream_index]->time_base, out->streams[p->stream_index]->time_base);
        p->pos = -1;
        av_interleaved_write_frame(out, p);
        av_packet_free(&p);
    }
    result.write = writing.done();
    Meter closing;
    av_write_trailer(out);
    avio_closep(&out->pb);
    close_file(path);
    result.close = closing.done();
    result.fileBytes = static_cast<int64_t>(std::filesystem::file_size(path));
    av_dict_free(&options);
    avformat_free_context(out);
    avformat_close_input(&in);
    return result;
}

// The copy into the classic temporary alone, without the fsyncs and the rename, by finish
// (the remux or the box-level path), on a fragmented file just written as a recording
// writes it.
template <typename Finish>
Phase copy_of(const std::string& source, const std::string& path, Finish finish)
{
    mux(source, path, kRecordingMovflags, true, [](const std::string&) {});
    const std::string temporary = path + VDZ_FINISHING_SUFFIX;
    Meter copying;
    if (finish(path, temporary) < 1) {
        std::fprintf(stderr, "copy failed\n");
        std::exit(1);
    }
    const Phase phase = copying.done();
    std::filesystem::remove(temporary);
    std::filesystem::remove(path);
    return phase;
}

// The fdatasync alone that finishing in place ends with, on a fresh copy of the file at path.
Phase data_sync_of(const std::string& path)
{
    const std::string copy = path + ".copy";
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    Meter syncing;
    sync_file(copy);
    const Phase phase = syncing.done();
    std::filesystem::remove(copy);
    return phase;
}

// The fsyncs alone (file, rename, directory), on a fresh copy of the finished file at path.
Phase fsyncs_of(const std::string& path)
{
    const std::string copy = path + ".copy";
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    Meter syncing;
    replace_durably(copy, path + ".synced");
    const Phase phase = syncing.done();
    std::filesystem::remove(path + ".synced");
    return phase;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// CPU time comes in scheduler ticks: the mean over the rounds, not the median.
double mean(const std::vector<double>& v)
{
    double sum = 0;
    for (const double x : v) {
        sum += x;
    }
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

void print(const char* name, const std::vector<Result>& runs, int64_t sourceBytes)
{
    std::vector<double> closeMs, closeCpu, writeCpu, fsyncMs, fsyncCpu, copyMs, copyCpu, written, read, device;
    for (const Result& r : runs) {
        closeMs.push_back(r.close.wallMs);
        closeCpu.push_back(r.close.cpuMs);
        writeCpu.push_back(r.write.cpuMs);
        fsyncMs.push_back(r.fsync.wallMs);
        fsyncCpu.push_back(r.fsync.cpuMs);
        copyMs.push_back(r.copy.wallMs);
        copyCpu.push_back(r.copy.cpuMs);
        written.push_back(static_cast<double>(r.write.io.wchar + r.close.io.wchar) / sourceBytes);
        read.push_back(static_cast<double>(r.write.io.rchar + r.close.io.rchar) / sourceBytes);
        device.push_back(static_cast<double>(r.write.io.writeBytes + r.close.io.writeBytes) / sourceBytes);
    }
    std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f | %.2f | %lld |\n", name,
                median(closeMs), median(fsyncMs), median(copyMs), mean(closeCpu), mean(fsyncCpu), mean(copyCpu),
                mean(writeCpu), median(written), median(read), median(device),
                static_cast<long long>(runs.front().fileBytes));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOURCE.mp4 DIR [ROUNDS] [SEGMENT_SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string source = argv[1];
    const std::string dir = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    std::filesystem::create_directories(dir);
    const int64_t sourceBytes = static_cast<int64_t>(std::filesystem::file_size(source));
    const int32_t segmentSeconds = argc > 4 ? std::atoi(argv[4]) : 10;
    std::vector<Result> faststart, remuxed, fragmented, inPlace, inPlaceClosed;
    for (int i = 0; i < rounds; ++i) {
        const std::string oldPath = dir + "/faststart.mp4";
        const std::string newPath = dir + "/fragmented_1700000000.mp4";
        faststart.push_back(mux(source, oldPath, "faststart", false, [](const std::string&) {}));
        // The finishing as it was: the remux into the temporary, then the same fsyncs.
        remuxed.push_back(mux(source, newPath, kRecordingMovflags, true,
                              [](const std::string& path) {
                                  const std::string temporary = path + VDZ_FINISHING_SUFFIX;
                                  if (write_classic_by_remux(path, temporary, layout_of(path)) < 0 ||
                                      replace_durably(temporary, path) != 0) {
                                      std::fprintf(stderr, "remux failed\n");
                                      std::exit(1);
                                  }
                              }));
        remuxed.back().fsync = fsyncs_of(newPath);
        std::filesystem::remove(newPath);
        remuxed.back().copy = copy_of(source, newPath, [](const std::string& path, const std::string& temporary) {
            return write_classic_by_remux(path, temporary, layout_of(path)) < 0 ? 0 : 1;
        });
        fragmented.push_back(mux(source, newPath, kRecordingMovflags, true,
                                 [](const std::string& path) {
                                     if (finish_save_mp4_file(path.c_str()) != 1) {
                                         std::fprintf(stderr, "finish failed\n");
                                         std::exit(1);
                                     }
                                 }));
        fragmented.back().fsync = fsyncs_of(newPath);
        std::filesystem::remove(newPath);
        fragmented.back().copy = copy_of(source, newPath, write_classic_from_fragments);
        std::filesystem::remove(newPath);
        // In place, with the room the recorder's output keeps: as recovery finishes (an
        // fdatasync at each barrier) and as the recorder closes (its barriers rounds of the
        // durability writer, here with no other file in them).
        inPlace.push_back(mux(source, newPath, kRecordingMovflags, true,
                              [](const std::string& path) {
                                  if (finish_in_place(path) != 1) {
                                      std::fprintf(stderr, "in-place finish declined\n");
                                      std::exit(1);
                                  }
                              },
                              segmentSeconds));
        inPlace.back().fsync = data_sync_of(newPath);
        std::filesystem::remove(newPath);
        mux(source, newPath, kRecordingMovflags, true, [](const std::string&) {}, segmentSeconds);
        {
            Meter writing;
            FdFile file;
            NoBarrier none;
            if (file.open(newPath, O_RDWR) != 0 || finish_in_place(file, none) != 1) {
                std::fprintf(stderr, "in-place finish declined\n");
                std::exit(1);
            }
            inPlace.back().copy = writing.done();
        }
        std::filesystem::remove(newPath);
        inPlaceClosed.push_back(mux(source, newPath, kRecordingMovflags, true,
                                    [](const std::string& path) {
                                        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                                        const auto file = DurableFile::adopt(fd, path, false);
                                        if (fd < 0 || !file || finish_closed_file(*file) != 1) {
                                            std::fprintf(stderr, "in-place finish declined\n");
                                            std::exit(1);
                                        }
                                    },
                                    segmentSeconds));
        inPlaceClosed.back().copy = inPlace.back().copy;
        std::filesystem::remove(oldPath);
        std::filesystem::remove(newPath);
    }
    std::printf("source %s, %lld bytes, %d rounds (medians; CPU: means)\n\n", source.c_str(), static_cast<long long>(sourceBytes), rounds);
    std::printf("| form | close ms | of it fsyncs ms | of it copy ms | close CPU ms | of it fsyncs CPU ms | of it copy CPU ms | writing CPU ms | written / byte | read / byte | to device / byte | file bytes |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    print("classic with faststart (before)", faststart, sourceBytes);
    print("fragments, remuxed at close (before)", remuxed, sourceBytes);
    print("fragments, finished from the boxes at close (before)", fragmented, sourceBytes);
    print("fragments, finished in place, fdatasync barriers (recovery)", inPlace, sourceBytes);
    print("fragments, finished in place in rounds (the recorder's close, now)", inPlaceClosed, sourceBytes);
    return 0;
}
