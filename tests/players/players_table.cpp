/*
 * Judges a set of files in the readers and lays the verdicts out as a text table. ffprobe goes
 * first over all the files, because its frame count, duration and keyframes are what the other
 * readers are compared with and what the Chromium seek times are derived from. A second round then
 * runs the remaining readers in parallel, each task writing only to cells of its own in rows sized
 * beforehand, so no lock is needed. The small cell functions turn a reading into a pass, a failure
 * with its reasons, "absent" or "n/a", and table_text() prints the grid followed by those reasons.
 */
#include "players_table.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <sstream>
#include <thread>

#include "player_readers.h"

namespace {

namespace fs = std::filesystem;

// The values index TableRow::cells as well as the titles in table_columns(), so both lists must
// keep the same order. kColumns stays last, since it is the number of cells a row gets.
enum Column { kFfprobe, kQtdemux, kDiscoverer, kVlc, kMediainfo, kChromium, kBoxParser, kFreeBoxes, kColumns };

// Runs work(0) .. work(n - 1) on a few threads: every reader is a process of its own, and a
// machine shared with other builds has cores to spare for only so many.
void run_side_by_side(size_t n, const std::function<void(size_t)>& work)
{
    // Half the hardware threads, held between 2 and 8, but no more than there are tasks: 12
    // hardware threads give 6, and 3 tasks then give 3. hardware_concurrency() may return 0 when
    // it does not know, which ends as 2.
    const size_t threads = std::min<size_t>(n, std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            // The shared counter hands out each index once, so a thread that gets short tasks
            // simply takes more of them. work must not throw: an exception that leaves a
            // std::thread ends the program.
            for (size_t i = next++; i < n; i = next++) {
                work(i);
            }
        });
    }
    // Waiting here keeps next and work alive for the threads that refer to them, and lets callers
    // read the results without a lock.
    for (std::thread& t : pool) {
        t.join();
    }
}

std::string seconds_text(double seconds)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(2) << seconds << " s";
    return out.str();
}

// Joins at most the given number of lines and counts the rest: with 9 lines and a limit of 6, the
// text ends in "; and 3 more".
std::string joined(const std::vector<std::string>& lines, size_t most = 4)
{
    std::string text;
    for (size_t i = 0; i < lines.size() && i < most; ++i) {
        text += (i ? "; " : "") + lines[i];
    }
    if (lines.size() > most) {
        text += "; and " + std::to_string(lines.size() - most) + " more";
    }
    return text;
}

Cell absent_cell(const Reading& r)
{
    return {CellState::kAbsent, "absent", "not installed: " + r.missing};
}

// A cell from the checks that failed; it passes when there are none.
Cell cell_of(const std::string& shown, const std::vector<std::string>& failures)
{
    if (failures.empty()) {
        return {CellState::kPass, shown, ""};
    }
    // The mark goes into the cell's text so that it shows in the grid; the reasons go to the
    // detail, which table_text() prints below it.
    return {CellState::kFail, "FAIL " + shown, joined(failures, 6)};
}

bool within_a_frame(double seconds, const Probe& probe)
{
    // A millisecond beyond the frame: durations are printed to the millisecond or finer.
    return seconds >= 0 && std::fabs(seconds - probe.reading.seconds) <= probe.frameSeconds + 0.001;
}

// The count must match exactly; unlike durations, it has no tolerance.
void check_frames(const Reading& r, const Probe& probe, std::vector<std::string>& failures)
{
    if (r.frames != probe.reading.frames) {
        failures.push_back(std::to_string(r.frames) + " frames, ffprobe " + std::to_string(probe.reading.frames));
    }
}

void check_errors(const Reading& r, std::vector<std::string>& failures)
{
    for (const std::string& e : r.errors) {
        // The prefix tells a reader's own words from the findings of the checks here.
        failures.push_back("said: " + e);
    }
}

// Serves the readers that are judged by frame count and by reaching the end; notToTheEnd words the
// second failure for the reader at hand. The checks do not stop at the first failure, so the
// detail shows them together.
Cell frames_cell(const Reading& r, const Probe& probe, const char* notToTheEnd)
{
    if (r.absent) {
        return absent_cell(r);
    }
    std::vector<std::string> failures;
    check_frames(r, probe, failures);
    if (!r.toTheEnd) {
        failures.push_back(notToTheEnd);
    }
    check_errors(r, failures);
    return cell_of(std::to_string(r.frames), failures);
}

// ffprobe is the reference and has nothing to be compared with, so it fails only on its own errors
// or when it counted no frames, be that 0 or the -1 for "none".
Cell probe_cell(const Probe& probe)
{
    const Reading& r = probe.reading;
    if (r.absent) {
        return absent_cell(r);
    }
    std::vector<std::string> failures;
    if (r.frames <= 0) {
        failures.push_back("no frames");
    }
    check_errors(r, failures);
    return cell_of(std::to_string(r.frames) + ", " + seconds_text(r.seconds), failures);
}

// The discoverer reports a duration but no frame count, so only the duration is compared.
Cell discoverer_cell(const Reading& r, const Probe& probe)
{
    if (r.absent) {
        return absent_cell(r);
    }
    std::vector<std::string> failures;
    if (!within_a_frame(r.seconds, probe)) {
        failures.push_back("duration " + seconds_text(r.seconds) + ", ffprobe " + seconds_text(probe.reading.seconds));
    }
    check_errors(r, failures);
    return cell_of(seconds_text(r.seconds), failures);
}

Cell mediainfo_cell(const Reading& r, const Probe& probe)
{
    if (r.absent) {
        return absent_cell(r);
    }
    std::vector<std::string> failures;
    check_frames(r, probe, failures);
    if (!within_a_frame(r.seconds, probe)) {
        failures.push_back("duration " + seconds_text(r.seconds) + ", ffprobe " + seconds_text(probe.reading.seconds));
    }
    check_errors(r, failures);
    return cell_of(std::to_string(r.frames) + ", " + seconds_text(r.seconds), failures);
}

// Where Chromium seeks, once the file has played: the middle, a keyframe (the second, when
// there is one, so that the seek moves), and a time between two frames a few frames after it.
std::vector<double> seek_targets(const Probe& probe)
{
    const std::vector<double>& keys = probe.keyframeSeconds;
    const double key = keys.size() > 1 ? keys[1] : keys.empty() ? 0 : keys[0];
    // With keyframes at 0 and 2 s, 0.04 s a frame and 7 s in all, the targets are 3.5, 2 and 2 +
    // 3.5 * 0.04 = 2.14 s. The half frame puts the last one midway between two frames, away from
    // rounding at a frame's edge. chromium_cell() relies on the length of this list to know how
    // many seeks to expect.
    return {probe.reading.seconds / 2, key, key + 3.5 * probe.frameSeconds};
}

Cell chromium_cell(const ChromiumReading& c, const Probe& probe)
{
    const Reading& r = c.reading;
    if (r.absent) {
        return absent_cell(r);
    }
    // A codec this browser cannot decode says nothing about the file, so the cell is neither a
    // pass nor a failure.
    if (!c.playable) {
        return {CellState::kNotApplicable, "n/a", "Chromium decodes no " + probe.codec + " here (canPlayType is empty)"};
    }
    std::vector<std::string> failures;
    check_frames(r, probe, failures);
    if (!r.toTheEnd) {
        failures.push_back("did not play to its end");
    }
    check_errors(r, failures);
    int seeksShown = 0;
    for (const ChromiumSeek& s : c.seeks) {
        // A seek shows the frame on screen at that time: the one that begins at it or the
        // last before it.
        const double eps = 0.001;
        // For a seek to 2.14 s at 0.04 s a frame, a frame time from 2.099 to 2.141 is accepted, so
        // the frame at 2.12 passes. The millisecond at both ends absorbs rounding. shown is tested
        // first because mediaTime means nothing without a frame.
        if (s.shown && s.mediaTime <= s.to + eps && s.mediaTime >= s.to - probe.frameSeconds - eps) {
            ++seeksShown;
        } else {
            std::ostringstream f;
            f << "seek to " << s.to << " s showed " << (s.shown ? "the frame at " + std::to_string(s.mediaTime) + " s" : "no frame");
            failures.push_back(f.str());
        }
    }
    // The seeks come after playing to the end, so a file that stopped earlier is not blamed a
    // second time for the missing ones.
    if (r.toTheEnd && c.seeks.size() != seek_targets(probe).size()) {
        failures.push_back(std::to_string(c.seeks.size()) + " seeks answered");
    }
    return cell_of(std::to_string(r.frames) + ", " + std::to_string(seeksShown) + " seeks", failures);
}

Cell free_boxes_cell(const std::string& path)
{
    const std::string found = free_box_holding_a_box(path);
    if (found.empty()) {
        return {CellState::kPass, "clean", ""};
    }
    // found starts with the type of the inner box, so the cell shows just that, such as "FAIL
    // mdat", and the detail gives the whole text with the offsets.
    return {CellState::kFail, "FAIL " + found.substr(0, found.find(' ')), "a free box holds what looks like a " + found};
}

// Reads n bytes as a big-endian number, the byte order of MP4 box sizes: 00 00 01 00 gives 256. n
// may be at most 8, or the first bytes are shifted out.
uint64_t be(const unsigned char* bytes, int n)
{
    uint64_t value = 0;
    for (int i = 0; i < n; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

}  // namespace

const std::vector<std::string>& table_columns()
{
    static const std::vector<std::string> columns = {"ffprobe",   "qtdemux",  "discoverer", "VLC",
                                                     "mediainfo", "Chromium", "mkvmerge",   "free boxes"};
    return columns;
}

// Walks the top-level boxes from header to header and looks at the start of the payload of each
// "free" or "skip" box. Returns a description of the first one that seems to hold another box, or
// an empty string. Boxes nested inside others are not entered.
std::string free_box_holding_a_box(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const uint64_t fileSize = static_cast<uint64_t>(in.tellg());
    unsigned char h[16];
    for (uint64_t at = 0; at + 8 <= fileSize;) {
        in.seekg(static_cast<std::streamoff>(at));
        // Asks for 16 bytes, enough for the long header, but a small box at the end of the file
        // may leave fewer. gcount() then tells how many came, and clear() resets the failed state,
        // which would otherwise make the next seek fail.
        const std::streamsize got = in.read(reinterpret_cast<char*>(h), 16) ? 16 : in.gcount();
        in.clear();
        uint64_t size = be(h, 4);
        uint64_t header = 8;
        if (got < 8 || (size == 1 && got < 16)) {
            break;
        }
        // A size of 1 means that the real size follows the type as 64 bits, which makes the header
        // 16 bytes long. A size of 0 means that the box runs to the end of the file.
        if (size == 1) {
            size = be(h + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = fileSize - at;
        }
        // A box cannot be smaller than its header. Going on would misread what follows, and with a
        // 64-bit size of 0 the walk would stay on the same spot. The check also keeps size -
        // header below from wrapping around.
        if (size < header) {
            break;
        }
        const std::string type(reinterpret_cast<char*>(h + 4), 4);
        if ((type == "free" || type == "skip") && size - header >= 8) {
            unsigned char inner[8];
            in.seekg(static_cast<std::streamoff>(at + header));
            if (in.read(reinterpret_cast<char*>(inner), 8)) {
                const uint64_t innerSize = be(inner, 4);
                // A box type is taken to be four lowercase letters, digits or spaces, as in "mdat"
                // or "avc1". Zero padding fails this test, and its size of 0 fails the next one as
                // well.
                const bool named = std::all_of(inner + 4, inner + 8, [](unsigned char c) {
                    return std::islower(c) || std::isdigit(c) || c == ' ';
                });
                // The inner box must have room for its own header and fit in the payload: in a
                // free box of 108 bytes with a short header, sizes from 8 to 100 are accepted.
                if (named && innerSize >= 8 && innerSize <= size - header) {
                    return std::string(reinterpret_cast<char*>(inner + 4), 4) + " box at " +
                           std::to_string(at + header) + " (in the free box at " + std::to_string(at) + ")";
                }
            }
            in.clear();
        }
        at += size;
    }
    return "";
}

std::vector<TableRow> judge_in_every_reader(const std::vector<FileState>& files, const std::string& scratchDir)
{
    // Sized before the threads start, so that each one fills its own element and the vector never
    // moves under them.
    std::vector<Probe> probes(files.size());
    run_side_by_side(files.size(), [&](size_t i) { probes[i] = probe_with_ffprobe(files[i].path); });

    std::vector<TableRow> rows(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        rows[i].name = files[i].name;
        rows[i].cells.resize(kColumns);
        rows[i].cells[kFfprobe] = probe_cell(probes[i]);
        rows[i].cells[kFreeBoxes] = free_boxes_cell(files[i].path);
    }
    std::vector<ChromiumFile> chromiumFiles;
    for (size_t i = 0; i < files.size(); ++i) {
        // Built in the order of files, because the readings come back in that order and are
        // matched by index below.
        chromiumFiles.push_back({files[i].path, probes[i].codec, seek_targets(probes[i])});
    }
    // One task plays every file in one browser; the others are one reader on one file.
    const std::vector<Column> perFile = {kQtdemux, kDiscoverer, kVlc, kMediainfo, kBoxParser};
    // Task 0 is Chromium, and the rest count through the readers file by file. With five readers,
    // task 8 gives file (8 - 1) / 5 = 1 and reader (8 - 1) % 5 = 2, which is kVlc.
    run_side_by_side(1 + files.size() * perFile.size(), [&](size_t task) {
        if (task == 0) {
            const std::vector<ChromiumReading> played = play_in_chromium(chromiumFiles, scratchDir);
            for (size_t i = 0; i < files.size(); ++i) {
                rows[i].cells[kChromium] = chromium_cell(played[i], probes[i]);
            }
            return;
        }
        const size_t i = (task - 1) / perFile.size();
        const std::string& path = files[i].path;
        const Probe& probe = probes[i];
        Cell& cell = rows[i].cells[perFile[(task - 1) % perFile.size()]];
        switch (perFile[(task - 1) % perFile.size()]) {
        case kQtdemux:
            cell = frames_cell(decode_with_qtdemux(path), probe, "did not reach the end of the file");
            break;
        case kDiscoverer:
            cell = discoverer_cell(discover_with_gstreamer(path), probe);
            break;
        case kVlc:
            cell = frames_cell(play_with_vlc(path), probe, "did not play to its end");
            break;
        case kMediainfo:
            cell = mediainfo_cell(read_with_mediainfo(path), probe);
            break;
        default:
            // The file's index in the scratch name keeps mkvmerge runs that overlap from writing
            // over each other.
            cell = frames_cell(parse_with_mkvmerge(path, (fs::path(scratchDir) / ("mkvmerge-" + std::to_string(i) + ".mkv")).string()),
                               probe, "did not read the file through");
            break;
        }
    });
    return rows;
}

std::string table_text(const std::string& title, const std::vector<TableRow>& rows)
{
    const std::vector<std::string>& columns = table_columns();
    // widths[0] is for the names and widths[c + 1] for column c. The widths are worked out over
    // all rows before anything is printed, so that the separators line up.
    std::vector<size_t> widths(columns.size() + 1, 0);
    widths[0] = title.size();
    for (const TableRow& row : rows) {
        widths[0] = std::max(widths[0], row.name.size());
        for (size_t c = 0; c < row.cells.size(); ++c) {
            widths[c + 1] = std::max({widths[c + 1], columns[c].size(), row.cells[c].text.size()});
        }
    }
    std::ostringstream out;
    auto line = [&](const std::string& first, const std::function<std::string(size_t)>& cell) {
        // std::left stays set on the stream, but setw holds only for the next item, so it is given
        // again for each cell.
        out << "[ players  ] " << std::left << std::setw(static_cast<int>(widths[0])) << first;
        for (size_t c = 0; c < columns.size(); ++c) {
            out << " | " << std::setw(static_cast<int>(widths[c + 1])) << cell(c);
        }
        out << "\n";
    };
    line(title, [&](size_t c) { return columns[c]; });
    for (const TableRow& row : rows) {
        // A row with fewer cells than there are columns is filled up with blanks. It must not have
        // more, because the titles are looked up by cell index.
        line(row.name, [&](size_t c) { return c < row.cells.size() ? row.cells[c].text : ""; });
    }
    for (const TableRow& row : rows) {
        for (size_t c = 0; c < row.cells.size(); ++c) {
            const Cell& cell = row.cells[c];
            // Absent and n/a cells are explained here as well as failures, so a reader that did
            // not judge a file is not mistaken for one that passed it.
            if (cell.state != CellState::kPass) {
                out << "[ players  ]   " << row.name << " / " << columns[c] << ": " << cell.detail << "\n";
            }
        }
    }
    return out.str();
}
