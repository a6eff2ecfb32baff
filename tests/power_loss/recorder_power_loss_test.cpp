// The recorder under power cuts: four marker cameras recorded in 2-s files for 20 s under the
// write-log shim, then a cut at and just after each "file" report and in the middle of each
// file, under every model (power_cut_models.h). At each cut, by the frames the camera drew:
//   - every file reported before the cut is on the disk as reported;
//   - each file in progress holds every frame the camera sent up to 2 s before the cut,
//     once finish_save_mp4_file has repaired it;
//   - finish_save_mp4_file returns >= 0 only for a file that then reads whole.
// It prints what it saw per model, and the first few faults of each kind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "child_process.h"
#include "file_verdicts.h"
#include "image_compare.h"
#include "logged_run.h"
#include "power_cut_models.h"
#include "recorded_frames.h"
#include "replay.h"
#include "temp_dir.h"
#include "test_camera.h"
#include "vodevidedazod.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCameras = 4;
constexpr int kRecordSeconds = 20;
constexpr int kSegmentSeconds = 2;
constexpr int64_t kMs = 1'000'000;
// In nanoseconds, like the log's times: frames sent within the last 2 s before a cut may be
// missing without a fault.
constexpr int64_t kAllowedLoss = 2000 * kMs;
// After each "file" report: at once, within 200 ms, mid-file and late in the next file (the
// library cuts 2-s files at the keyframe past 2 s: they last 3 s).
const int64_t kAfterReport[] = {0, 50 * kMs, 100 * kMs, 200 * kMs, 1500 * kMs, 2500 * kMs};
// Sampled reorderings per cut, besides none and all; each costs a judged copy of every file
// not synced, so they run at every other cut.
constexpr int kSamples = 4;
// Counted over the cuts in time order: cuts 0, 2, 4 and so on are judged with the samples, the
// others with the fixed images alone.
constexpr int kSampleEvery = 2;
constexpr size_t kExamples = 3;

// The length test keeps compare() within the string and refuses a bare ".mp4".
bool is_recording(const std::string& name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0;
}

struct Report {
    int64_t time;
    std::string name;  // below the recording folder
};

struct Cut {
    int64_t time;
    std::string label;
    bool sampled;  // with the reordering's samples
};

// What one model left, over every cut and image.
struct Tally {
    int images = 0;
    int reported = 0, reportedGone = 0, reportedDamaged = 0;
    int inProgress = 0, inProgressShort = 0;
    int64_t worstLoss = 0;
    int judged = 0, finishRefused = 0, finishWrong = 0;
    std::map<std::string, std::vector<std::string>> examples;  // by kind of fault

    // finishRefused is left out: refusing a file that cannot be repaired is allowed, while
    // accepting one that then does not read whole is a fault.
    int faults() const { return reportedGone + reportedDamaged + inProgressShort + finishWrong; }
    void example(const std::string& kind, const std::string& text)
    {
        // The first example of a kind creates its list. Later ones past kExamples are dropped,
        // though the counters go on.
        std::vector<std::string>& list = examples[kind];
        if (list.size() < kExamples) {
            list.push_back(text);
        }
    }
};

std::string seconds(int64_t ns)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(2) << static_cast<double>(ns) / 1e9 << " s";
    return out.str();
}

// Compares disk images with the reference recording and counts what is missing. Judging takes two
// rounds: want() queues the files that need a repair and a read, the caller runs
// verdicts.judgeQueued(), and judge() then looks the verdicts up. The tests that decide what to
// queue must therefore cover what judge() asks for.
class PowerCutJudge {
public:
    PowerCutJudge(const Recording& recording, const std::vector<Report>& reports, FileVerdicts& verdicts,
                  int64_t start)
        : recording(recording), reports(reports), verdicts(verdicts), start(start)
    {
    }

    // Queues every file of image whose worth is not plain from its bytes.
    void want(const Image& image, int64_t cut)
    {
        for (const auto& [name, file] : image.files) {
            // A reported file identical to the reference needs no verdict. An identical one not
            // yet reported is still queued, because judge() counts its frames as a file in
            // progress.
            if (is_recording(name) && !(reportedBy(name, cut) && asRecorded(name, file))) {
                verdicts.want(name, file);
            }
        }
    }

    // Makes three passes over one image: the files reported by the cut, the files in progress by
    // the live tree, and then what finish did with the files on the disk. One file can count in
    // more than one pass, so a damaged reported file is also judged after finish.
    void judge(const Image& image, const Tree& live, const Cut& cut, const std::string& variant, Tally& t)
    {
        ++t.images;
        const std::string where = "cut at " + seconds(cut.time - start) + " (" + cut.label + ")" +
                                  (variant.empty() ? "" : ", " + variant) + ": ";
        for (const Report& r : reports) {
            // A report after the cut promises nothing yet. One at exactly the cut's time does
            // count.
            if (r.time > cut.time) {
                continue;
            }
            ++t.reported;
            const auto file = image.files.find(r.name);
            const std::string ago = r.name + " reported " + seconds(cut.time - r.time) + " before: ";
            if (file == image.files.end()) {
                ++t.reportedGone;
                t.example("reported file gone", where + ago + "not on the disk");
            } else if (!asRecorded(r.name, file->second)) {
                ++t.reportedDamaged;
                const Verdict& v = verdicts.of(file->second);
                t.example("reported file damaged", where + ago + std::to_string(file->second.size) + " bytes of " +
                                                       std::to_string(recording.find(r.name)->size) + "; " +
                                                       repaired(v));
            }
        }
        // The live tree says which files existed at the cut, so a file whose name never reached
        // the disk is still checked here. Names that the finished recording does not have are
        // passed over.
        for (const auto& [name, inode] : live.names().at(kRootFolder)) {
            const RecordedFile* real = recording.find(name);
            if (!real || reportedBy(name, cut.time)) {
                continue;
            }
            // due counts the leading frames that must survive. If a file starts with frame 0, sent
            // at S, and the cut comes at S + 3 s, frames sent up to S + 1 s are due: 0 to 25, so
            // due is 26.
            size_t due = 0;
            while (due < real->markers.size() && recording.sent(real->camera, real->markers[due]) <= cut.time - kAllowedLoss) {
                ++due;
            }
            // The file is too young at this cut for any of its frames to be due, so even its
            // absence is no fault.
            if (due == 0) {
                continue;
            }
            ++t.inProgress;
            const auto file = image.files.find(name);
            const Verdict* v = file == image.files.end() ? nullptr : &verdicts.of(file->second);
            // Frames count only if the repaired file reads whole; a missing or damaged file has
            // kept none.
            const size_t kept = v && v->whole ? v->frames : 0;
            if (kept < due) {
                ++t.inProgressShort;
                // The loss runs from the first missing frame to the cut, allowance included. With
                // 10 of the 26 due frames kept in the case above, frame 10 was sent at S + 0.4 s
                // and the loss is 2.6 s. The index is valid because kept is below due, which is at
                // most the number of markers.
                const int64_t loss = cut.time - recording.sent(real->camera, real->markers[kept]);
                t.worstLoss = std::max(t.worstLoss, loss);
                t.example("file in progress short",
                          where + name + " in progress: frames " + std::to_string(real->markers[kept]) + " to " +
                              std::to_string(real->markers[due - 1]) + " lost (" + seconds(loss) + " back); " +
                              (v ? repaired(*v) : "not on the disk"));
            }
        }
        for (const auto& [name, file] : image.files) {
            // The same condition as in want(), so a verdict was queued for each file that gets
            // past it.
            if (!is_recording(name) || (reportedBy(name, cut.time) && asRecorded(name, file))) {
                continue;
            }
            const Verdict& v = verdicts.of(file);
            ++t.judged;
            if (v.finish < 0) {
                ++t.finishRefused;
            } else if (!v.whole) {
                ++t.finishWrong;
                t.example("finish took a damaged file", where + name + ": " + repaired(v));
            }
        }
    }

private:
    // The cut's own moment is included, which matters for the cuts placed 0 ms after a report.
    bool reportedBy(const std::string& name, int64_t cut) const
    {
        return std::any_of(reports.begin(), reports.end(), [&](const Report& r) { return r.name == name && r.time <= cut; });
    }

    bool asRecorded(const std::string& name, const FileView& file) const
    {
        const RecordedFile* real = recording.find(name);
        // The size is compared first, so a file cut short is told apart without hashing its
        // contents.
        return real && file.size == real->size && file.hash() == real->hash;
    }

    static std::string repaired(const Verdict& v)
    {
        const std::string finish = "finish returned " + std::to_string(v.finish);
        return v.whole ? finish + ", then " + std::to_string(v.frames) + " frames whole" : finish + ", then " + v.how;
    }

    // These are references: the recording, the reports and the verdicts must outlive the judge.
    const Recording& recording;
    const std::vector<Report>& reports;
    FileVerdicts& verdicts;
    int64_t start;
};

void print_tallies(const std::vector<std::string>& names, const std::vector<Tally>& tallies, size_t cuts)
{
    std::ostringstream out;
    out << "[ power cut ] " << cuts << " cuts; per model, over all its images:\n"
        << "[ power cut ] model          images | reported: checked  gone damaged | in progress: checked short worst "
           "| after finish: judged refused wrong\n";
    for (size_t i = 0; i < names.size(); ++i) {
        const Tally& t = tallies[i];
        out << "[ power cut ] " << std::left << std::setw(14) << names[i] << std::right << std::setw(7) << t.images
            << " | " << std::setw(16) << t.reported << std::setw(6) << t.reportedGone << std::setw(8)
            << t.reportedDamaged << " | " << std::setw(20) << t.inProgress << std::setw(6) << t.inProgressShort
            << std::setw(9) << seconds(t.worstLoss) << " | " << std::setw(20) << t.judged << std::setw(8)
            << t.finishRefused << std::setw(6) << t.finishWrong << "\n";
    }
    std::cout << out.str() << std::flush;
}

// Records once for real, then replays that one log under the models. Before any cut is judged it
// checks the reference: the host ended well, the replayed tree equals the real folder, and the
// recorded files read whole. Without these checks a fault in the log or the recording would look
// like a loss from a power cut.
TEST(RecorderUnderPowerCuts, KeepsReportedFilesAndTheFileInProgress)
{
    TestCameraOptions options;
    options.paths = kCameras;
    options.marker = true;
    TestCamera camera(options);
    TempDir dir;
    const std::string folder = dir.file("recordings");
    fs::create_directories(folder);
    std::vector<std::string> args = {VDZ_POWER_LOSS_HOST, VDZ_LIBRARY_PATH, std::to_string(kRecordSeconds),
                                     std::to_string(kSegmentSeconds)};
    for (int i = 0; i < kCameras; ++i) {
        const std::string id = "cam" + std::to_string(i);
        // The prefix ends in the recording's id, since Recording takes the camera's name from the
        // part of a file name before its "_".
        args.insert(args.end(), {id, camera.url(i), folder + "/" + id});
    }
    const std::string logPath = dir.file("write.log");
    // The limit leaves room for the 20 s of recording and the up to 30 s the host waits for the
    // recordings to end.
    const ChildResult host = run_child(under_write_log(args, folder, logPath), 90s);
    ASSERT_TRUE(host.exited && host.exitCode == 0) << host.describe();

    const WriteLog log = read_write_log(logPath);
    Replay whole(log);
    ASSERT_TRUE(whole.problems().empty()) << whole.problems().front();
    whole.advanceTo(whole.lastTime());
    ASSERT_EQ(difference(whole.live().image(), folder_itself(folder)), "") << "the log missed a change";
    const Recording recording(folder, whole);
    ASSERT_TRUE(recording.problems().empty()) << recording.problems().front();

    std::vector<Report> reports;
    // Stand in if the log has no "start" or "stop" mark: the whole log then counts as the
    // recording.
    int64_t start = whole.firstTime();
    int64_t end = whole.lastTime();
    for (const Op* mark : whole.marks()) {
        if (mark->text.rfind("file ", 0) == 0) {
            // The mark reads "file ID PATH". In "file cam0 /r/a.mp4" the id begins at 5, the next
            // space is at 9 and the path starts at 10, so a path with spaces of its own stays
            // whole.
            const std::string path = mark->text.substr(mark->text.find(' ', 5) + 1);
            reports.push_back({mark->time, fs::path(path).filename().string()});
        } else if (mark->text == "start") {
            start = mark->time;
        } else if (mark->text == "stop") {
            end = mark->time;
        }
    }
    // At least 4 * 20 / (2 * 2) = 20 reports, or 5 per camera. Fewer would leave too few cuts for
    // the result to mean much.
    ASSERT_GE(reports.size(), static_cast<size_t>(kCameras * kRecordSeconds / (2 * kSegmentSeconds)));
    std::vector<Cut> cuts;
    for (const Report& r : reports) {
        for (const int64_t after : kAfterReport) {
            // Cuts at or after the "stop" mark are left out, so the test covers cuts during
            // recording and not those while the recordings are being ended.
            if (r.time + after < end) {
                cuts.push_back({r.time + after, std::to_string(after / kMs) + " ms after " + r.name + " was reported", false});
            }
        }
    }
    // The replay only moves forward, so the cuts must come in time order. Reports of different
    // cameras interleave, which leaves the list unsorted until here.
    std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.time < b.time; });
    for (size_t i = 0; i < cuts.size(); i += kSampleEvery) {
        cuts[i].sampled = true;
    }

    // A second replay, because the first has already run to its end and cannot go back.
    Replay replay(log);
    for (auto& model : every_power_cut_model(22, kSamples)) {
        replay.add(std::move(model));
    }
    std::vector<std::string> names;
    for (const auto& model : replay.models()) {
        names.push_back(model->name());
    }
    // Between 2 and 4 workers. hardware_concurrency() may return 0 when it does not know, and the
    // lower bound covers that.
    FileVerdicts verdicts(dir.path() / "judged", recording, std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
    PowerCutJudge judge(recording, reports, verdicts, start);
    std::vector<Tally> tallies(names.size());
    const int logLevel = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);  // damaged files are the point here
    testing::internal::CaptureStdout();  // and so are the library's lines about them
    for (const Cut& cut : cuts) {
        replay.advanceTo(cut.time);
        // Kept for all models until the verdicts are in, since the same images are read again by
        // judge() below.
        std::vector<std::vector<CutImage>> images;
        for (const auto& model : replay.models()) {
            images.push_back(model->images(replay.live()));
            if (!cut.sampled) {
                // The "none" and "all" images and those of the other models stay; variants named
                // "sample 1", "sample 2" and so on go.
                images.back().erase(std::remove_if(images.back().begin(), images.back().end(),
                                                   [](const CutImage& i) { return i.variant.rfind("sample", 0) == 0; }),
                                    images.back().end());
            }
            for (const CutImage& image : images.back()) {
                judge.want(image.image, cut.time);
            }
        }
        // Runs once per cut, after all models have queued their files and before the first verdict
        // is read.
        verdicts.judgeQueued();
        for (size_t m = 0; m < images.size(); ++m) {
            for (const CutImage& image : images[m]) {
                judge.judge(image.image, replay.live(), cut, image.variant, tallies[m]);
            }
        }
    }
    // Capture has to end before the tables are printed, or they would be swallowed with the
    // library's lines.
    testing::internal::GetCapturedStdout();
    av_log_set_level(logLevel);

    print_tallies(names, tallies, cuts.size());
    std::cout << "[ power cut ] " << reports.size() << " files reported, " << verdicts.judged()
              << " distinct files judged after finish_save_mp4_file\n";
    for (size_t m = 0; m < names.size(); ++m) {
        std::string text;
        for (const auto& [kind, list] : tallies[m].examples) {
            text += "  " + kind + ":\n";
            for (const std::string& e : list) {
                text += "    " + e + "\n";
            }
        }
        // EXPECT and not ASSERT, so a model that fails does not hide the results of those after
        // it.
        EXPECT_EQ(tallies[m].faults(), 0) << names[m] << " lost what it must keep, first of each kind:\n" << text;
    }
}

}  // namespace
