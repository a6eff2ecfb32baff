/*
 * Reads recorded files and report logs back and turns whatever breaks the expected form into text.
 * check_recording walks the files in order, carrying the last frame number from one to the next,
 * and adds classic_form_problem's verdict for each. The two functions that return a string give
 * only the first problem found, and an empty string means none.
 */
#include "recording_checks.h"

#include <algorithm>

#include "media_file.h"

std::string RecordingCheck::text() const
{
    std::string out;
    for (const std::string& p : problems) {
        out += p + "\n";
    }
    return out;
}

std::string classic_form_problem(const std::string& path)
{
    const std::vector<std::string> boxes = mp4_top_level_boxes(path);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    if (boxes.empty() || boxes.front() != "ftyp") {
        return "does not begin with ftyp";
    }
    // When both boxes exist, comparing the iterators compares their places in the file: ftyp,
    // moov, mdat passes, ftyp, mdat, moov does not.
    if (moov == boxes.end() || mdat == boxes.end() || mdat < moov || std::count(boxes.begin(), boxes.end(), "moov") != 1) {
        return "has no single index before its media data";
    }
    if (std::find(boxes.begin(), boxes.end(), "moof") != boxes.end()) {
        return "still holds fragments";
    }
    return {};
}

RecordingCheck check_recording(const std::vector<std::string>& files, bool markers, bool classic)
{
    RecordingCheck check;
    auto problem = [&](const std::string& file, const std::string& what) {
        check.problems.push_back(file + ": " + what);
    };
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& f = files[i];
        const MediaFile file = read_media_file(f);
        // A skipped file leaves lastMarker alone, so the next file's first number is compared with
        // the last one read before the skip.
        if (!file.ok) {
            problem(f, "does not open");
            continue;
        }
        const std::vector<PacketInfo> video = file.packetsOf(file.videoStream());
        if (video.empty()) {
            problem(f, "no video");  // such a file is removed, never reported
            continue;
        }
        if (classic) {
            const std::string form = classic_form_problem(f);
            if (!form.empty()) {
                problem(f, form);
            }
        }
        if (!video.front().key || video.front().pts != 0) {
            problem(f, "does not start with a keyframe at pts 0");
        }
        std::vector<int64_t> numbers;
        // Without markers the null pointer leaves numbers empty, and the loop over them below does
        // nothing.
        const int decoded = decode_video(f, markers ? &numbers : nullptr);
        if (decoded != static_cast<int>(video.size())) {
            problem(f, "decodes " + std::to_string(decoded) + " of " + std::to_string(video.size()) + " frames");
        }
        // Counts packets, not decoded frames, so a file that decodes short still adds its full
        // number.
        check.frames += static_cast<int>(video.size());
        for (const int64_t n : numbers) {
            if (n < 0) {
                problem(f, "unreadable frame number");
                continue;
            }
            // After 49 the next number must be 50, even in a new file. If 52 comes, one problem is
            // recorded and 52 becomes the new reference, so a gap isn't reported again for later
            // frames.
            if (check.lastMarker >= 0 && n != check.lastMarker + 1) {
                problem(f, "frame " + std::to_string(n) + " follows " + std::to_string(check.lastMarker));
            }
            if (check.firstMarker < 0) {
                check.firstMarker = n;
            }
            check.lastMarker = n;
        }
    }
    return check;
}

std::string end_problems(const ReportLog& log, const std::string& id)
{
    const std::vector<Report> got = log.of(id);
    size_t ends = 0;
    for (const Report& r : got) {
        ends += r.status == "end";
    }
    if (ends != 1) {
        return id + ": " + std::to_string(ends) + " end reports";
    }
    // Exactly one end was counted above, so got has a last element here.
    if (got.back().status != "end") {
        return id + ": a report after its end";
    }
    return {};
}
