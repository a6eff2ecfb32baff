// The power-cut layer proved on a small writer (small_writer.c): the log follows every call
// into an image equal to the folder itself, a writer that does not sync loses what each model
// says it loses, and one that syncs as POSIX asks keeps every promise at every cut.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "image_compare.h"
#include "logged_run.h"
#include "power_cut_models.h"
#include "replay.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int kSamples = 8;

struct WriterRun {
    std::string folder;
    WriteLog log;
    ChildResult child;
};

// The small writer run once per mode under the shim; kept for every test of this program.
const WriterRun& writer_run(const std::string& mode)
{
    static TempDir dir;
    static std::map<std::string, WriterRun> runs;
    const auto found = runs.find(mode);
    if (found != runs.end()) {
        return found->second;
    }
    WriterRun& run = runs[mode];
    run.folder = dir.file(mode);
    fs::create_directories(run.folder);
    const std::string log = dir.file(mode + ".log");
    run.child = run_child(under_write_log({VDZ_SMALL_WRITER, mode, run.folder}, run.folder, log), 30s);
    run.log = read_write_log(log);
    return run;
}

// A promise the writer marked: the named file as the page cache held it then.
struct Promise {
    std::string word;  // "written" or "durable"
    std::string name;
    int64_t time;
    std::string content;
};

std::vector<Promise> promises_of(const WriteLog& log)
{
    std::vector<Promise> out;
    Replay replay(log);
    for (const Op* mark : replay.marks()) {
        replay.advanceTo(mark->time);
        const size_t space = mark->text.find(' ');
        const std::string name = mark->text.substr(space + 1);
        const Image now = replay.live().image();
        const auto file = now.files.find(name);
        out.push_back({mark->text.substr(0, space), name, mark->time, file == now.files.end() ? "" : file->second.text()});
    }
    return out;
}

// The first promise of word made by the cut that image breaks: the file must hold at least
// what it held when last promised (a later append may have come through too).
std::string broken(const Image& image, const std::vector<Promise>& promises, int64_t cut, const std::string& word)
{
    std::map<std::string, const Promise*> latest;
    for (const Promise& p : promises) {
        if (p.word == word && p.time <= cut) {
            latest[p.name] = &p;
        }
    }
    for (const auto& [name, promise] : latest) {
        const auto file = image.files.find(name);
        if (file == image.files.end()) {
            return name + " is gone";
        }
        const std::string held = file->second.text();
        if (held.compare(0, promise->content.size(), promise->content) != 0) {
            return name + " holds " + std::to_string(held.size()) + " bytes, not the " +
                   std::to_string(promise->content.size()) + " promised";
        }
    }
    return {};
}

std::unique_ptr<PowerCutModel> model_named(const std::string& name)
{
    for (auto& model : every_power_cut_model(1, kSamples)) {
        if (model->name() == name) {
            return std::move(model);
        }
    }
    return nullptr;
}

TEST(WriteLog, FollowsEveryCallSoThatItsImageIsTheFolderItself)
{
    const WriterRun& run = writer_run("every-call");
    ASSERT_TRUE(run.child.exited && run.child.exitCode == 0) << run.child.describe();
    Replay replay(run.log);
    ASSERT_TRUE(replay.problems().empty()) << replay.problems().front();
    std::map<int, int> kinds, calls;
    for (const LogRecord& r : run.log.records) {
        ++kinds[r.head.kind];
        calls[r.head.call] += r.head.kind == VDZ_LOG_WRITE;
    }
    for (int kind = VDZ_LOG_OPEN; kind <= VDZ_LOG_MARK; ++kind) {
        EXPECT_GT(kinds[kind], 0) << "no record of kind " << kind;
    }
    for (const int call : {VDZ_CALL_WRITE, VDZ_CALL_PWRITE, VDZ_CALL_WRITEV, VDZ_CALL_PWRITEV,
                           VDZ_CALL_COPY_FILE_RANGE, VDZ_CALL_SENDFILE}) {
        EXPECT_GT(calls[call], 0) << "no write by " << call_name(call);
    }
    EXPECT_EQ(kinds[VDZ_LOG_ESCAPE], 0);

    // After the writer's sync() every model holds all of it.
    for (auto& model : every_power_cut_model(7, kSamples)) {
        replay.add(std::move(model));
    }
    replay.advanceTo(replay.lastTime());
    const Image itself = folder_itself(run.folder);
    EXPECT_EQ(difference(replay.live().image(), itself), "") << "the log missed a change";
    for (const auto& model : replay.models()) {
        for (const CutImage& cut : model->images(replay.live())) {
            EXPECT_EQ(difference(cut.image, itself), "") << model->name() << " " << cut.variant;
        }
    }
}

TEST(WriteLog, RefusesWritesItCannotFollow)
{
    const WriterRun& run = writer_run("escape");
    ASSERT_TRUE(run.child.exited && run.child.exitCode == 0) << run.child.describe();
    const Replay replay(run.log);
    ASSERT_EQ(replay.problems().size(), 1u);
    EXPECT_NE(replay.problems().front().find("fopen for writing on stream"), std::string::npos)
        << replay.problems().front();
}

struct CutCase {
    const char* name;
    const char* writer;
    const char* model;
    const char* variant;  // of the model's images
    int64_t idle;         // the cut comes this long after the writer's last call
    const char* loss;     // how the first promise is broken; "" when all are kept
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class WriterWithoutSync : public testing::TestWithParam<CutCase> {};

TEST_P(WriterWithoutSync, LosesWhatTheModelDoesNotKeep)
{
    const CutCase& c = GetParam();
    const WriterRun& run = writer_run(c.writer);
    ASSERT_TRUE(run.child.exited && run.child.exitCode == 0) << run.child.describe();
    const std::vector<Promise> promises = promises_of(run.log);
    Replay replay(run.log);
    std::unique_ptr<PowerCutModel> model = model_named(c.model);
    ASSERT_TRUE(model) << c.model;
    replay.add(std::move(model));
    ASSERT_TRUE(replay.problems().empty()) << replay.problems().front();
    const int64_t cut = replay.lastTime() + c.idle;
    replay.advanceTo(cut);
    const std::vector<CutImage> images = replay.models().front()->images(replay.live());
    const auto image = std::find_if(images.begin(), images.end(),
                                    [&](const CutImage& i) { return i.variant == c.variant; });
    ASSERT_NE(image, images.end());
    EXPECT_EQ(broken(image->image, promises, cut, "written"), c.loss);
}

constexpr int64_t kNow = 0;
INSTANTIATE_TEST_SUITE_P(
    Cut, WriterWithoutSync,
    testing::Values(
        // Nothing is durable that was never synced, however long the disk had.
        CutCase{"StrictAtOnce", "careless", "strict", "", kNow, "file-0 is gone"},
        CutCase{"StrictAMinuteLater", "careless", "strict", "", 60 * kSecond, "file-0 is gone"},
        CutCase{"StrictWrittenOut", "written-out", "strict", "", 60 * kSecond, "file-0 is gone"},
        // Ordered mode: all of it with the first commit, 5 s after the first change.
        CutCase{"OrderedAtOnce", "careless", "ext4-ordered", "", kNow, "file-0 is gone"},
        CutCase{"OrderedAfterTheCommit", "careless", "ext4-ordered", "", 6 * kSecond, ""},
        // Delayed allocation: the commit takes the names, and sizes only as far as data went
        // out: none but the file renamed over another (auto_da_alloc), until writeback.
        CutCase{"DelallocAtOnce", "careless", "ext4-delalloc", "", kNow, "file-0 is gone"},
        CutCase{"DelallocAfterTheCommit", "careless", "ext4-delalloc", "", 6 * kSecond,
                "file-1 holds 0 bytes, not the 196608 promised"},
        CutCase{"DelallocAfterWriteback", "careless", "ext4-delalloc", "", 36 * kSecond, ""},
        // Data written out: the next commit takes the sizes that reach it.
        CutCase{"DelallocWrittenOutAtOnce", "written-out", "ext4-delalloc", "", kNow, "file-0 is gone"},
        CutCase{"DelallocWrittenOutAfterTheCommit", "written-out", "ext4-delalloc", "", 6 * kSecond, ""},
        CutCase{"ReorderNone", "careless", "reorder", "none", kNow, "file-0 is gone"},
        CutCase{"ReorderAll", "careless", "reorder", "all", kNow, ""}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// Every moment of the careful writer's run, under every model and reordering sample: what
// it called durable is there.
TEST(WriterThatSyncs, KeepsEveryPromiseAtEveryCut)
{
    const WriterRun& run = writer_run("careful");
    ASSERT_TRUE(run.child.exited && run.child.exitCode == 0) << run.child.describe();
    const std::vector<Promise> promises = promises_of(run.log);
    ASSERT_EQ(std::count_if(promises.begin(), promises.end(), [](const Promise& p) { return p.word == "durable"; }),
              8);
    Replay replay(run.log);
    for (auto& model : every_power_cut_model(11, kSamples)) {
        replay.add(std::move(model));
    }
    ASSERT_TRUE(replay.problems().empty()) << replay.problems().front();
    std::vector<int64_t> cuts;
    for (const Op& op : replay.ops()) {
        cuts.push_back(op.time);
    }
    cuts.push_back(replay.lastTime() + 6 * kSecond);
    cuts.push_back(replay.lastTime() + 36 * kSecond);
    std::vector<std::string> failures;
    size_t checked = 0;
    for (const int64_t cut : cuts) {
        replay.advanceTo(cut);
        for (const auto& model : replay.models()) {
            for (const CutImage& image : model->images(replay.live())) {
                const std::string lost = broken(image.image, promises, cut, "durable");
                ++checked;
                if (!lost.empty()) {
                    failures.push_back(model->name() + " " + image.variant + " at " +
                                       std::to_string((cut - replay.firstTime()) / 1000) + " us: " + lost);
                }
            }
        }
    }
    EXPECT_GT(checked, cuts.size() * 4);
    EXPECT_TRUE(failures.empty()) << failures.size() << " images broke a promise, the first: " << failures.front();
}

}  // namespace
