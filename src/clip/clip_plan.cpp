#include "clip/clip_plan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include "clip/clip_tables.h"
#include "finish/fd_file.h"
#include "mp4/first_frame_date.h"

namespace {

// Seconds from 1904 (the MP4 epoch) to 1970.
constexpr int64_t kMp4EpochToUnix = 2082844800;
// Room for the clip's boxes besides its tables' entries (headers, sample descriptions, udta).
constexpr int64_t kClipIndexBoxes = 4 << 20;

struct Candidate {
    ClipFile file;
    int lead = -1;   // the file's track that leads
    int audio = -1;  // and its sound
    double first = 0, end = 0;  // wall clock of its first frame shown and of its end
    double decodeStart = 0, decodeEnd = 0;  // of its lead's first and past its last sample
};

// The Unix time in a name of the form <anything>_<time>.mp4 or <anything>_<time>_<n>.mp4.
bool name_time(const std::string& path, double& seconds)
{
    const size_t slash = path.rfind('/');
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".mp4") != 0) {
        return false;
    }
    name.resize(name.size() - 4);
    auto digits = [](const std::string& text) {
        return !text.empty() && text.size() <= 18 &&
               std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    };
    for (int field = 0; field < 2; ++field) {
        const size_t cut = name.rfind('_');
        if (cut == std::string::npos) {
            return false;
        }
        const std::string token = name.substr(cut + 1);
        if (!digits(token)) {
            return false;
        }
        if (token.size() >= 9) {
            seconds = static_cast<double>(std::stoll(token));
            return true;
        }
        name.resize(cut);  // a counter: the time comes before it
    }
    return false;
}

int find_track(const MovieSamples& movie, const char* handler)
{
    for (size_t i = 0; i < movie.tracks.size(); ++i) {
        if (movie.tracks[i].is(handler)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

double shown_at(const ClipFile& file, const MovieTrack& track, const MovieSample& s)
{
    return file.start + double(s.dts + s.cts - track.presentationShift) / track.timescale;
}

double decoded_at(const ClipFile& file, const MovieTrack& track, const MovieSample& s)
{
    return file.start + double(s.dts - track.presentationShift) / track.timescale;
}

int open_movie(const std::string& path, FdFile& fd, MovieSamples& movie, std::string& reason)
{
    if (const int opened = fd.open(path, O_RDONLY | O_NOFOLLOW)) {
        reason = std::string("cannot be opened: ") + std::strerror(-opened);
        return opened;
    }
    const int read = read_movie_samples(fd, movie);
    if (read < 0) {
        reason = std::string("cannot be read: ") + std::strerror(-read);
    } else if (read == 0) {
        reason = "not an MP4 file whose samples can be read (truncated, unfinished or foreign)";
    }
    return read > 0 ? 0 : (read < 0 ? read : -EINVAL);
}

// Reads and places one candidate file; false (with the reason) when it cannot be used.
bool place(const std::string& path, Candidate& c, std::string& reason)
{
    FdFile fd;
    MovieSamples movie;
    if (open_movie(path, fd, movie, reason) != 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
        reason = "not a regular file";
        return false;
    }
    c.file.path = path;
    c.file.device = info.st_dev;
    c.file.inode = info.st_ino;
    double start = 0;
    if (parse_first_frame_date(movie.date, start)) {
        c.file.exact = true;
    } else if (!name_time(path, start)) {
        if (movie.creationTime <= kMp4EpochToUnix) {
            reason = "it says nothing of when it was recorded (no date, name time or creation time)";
            return false;
        }
        start = static_cast<double>(movie.creationTime - kMp4EpochToUnix);
    }
    c.file.start = start;
    c.lead = find_track(movie, "vide");
    c.audio = find_track(movie, "soun");
    if (c.lead < 0) {
        std::swap(c.lead, c.audio);
    }
    if (c.lead < 0) {
        reason = "it holds neither video nor sound";
        return false;
    }
    const MovieTrack& lead = movie.tracks[static_cast<size_t>(c.lead)];
    c.first = INFINITY;
    c.end = -INFINITY;
    for (const MovieSample& s : lead.samples) {
        const double at = shown_at(c.file, lead, s);
        c.first = std::min(c.first, at);
        c.end = std::max(c.end, at + double(s.duration) / lead.timescale);
    }
    const MovieSample& last = lead.samples.back();
    c.decodeStart = decoded_at(c.file, lead, lead.samples.front());
    c.decodeEnd = decoded_at(c.file, lead, last) + double(last.duration) / lead.timescale;
    return true;
}

bool chained(const Candidate& a, const Candidate& b)
{
    const double tolerance = a.file.exact && b.file.exact ? kExactJoinSeconds : kNamedJoinSeconds;
    return b.decodeStart - a.decodeEnd <= tolerance;
}

void shift(Candidate& c, double seconds)
{
    c.file.start += seconds;
    c.first += seconds;
    c.end += seconds;
    c.decodeStart += seconds;
    c.decodeEnd += seconds;
}

// Files that follow each other within the join tolerance are one recording's: their
// frames follow on exactly, so each is placed by the best its neighbours know. A date the
// writer wrote is when it took the first frame, never before it was shown: each file begins
// at the earliest its own date or a later file's allows (a recording's first file is late by
// the time the camera's stream was probed). A name's second is never after the file began:
// each begins at the latest its own or an earlier file's allows.
void settle_chains(std::vector<Candidate>& placed)
{
    for (size_t i = placed.size(); i-- > 1;) {
        Candidate& a = placed[i - 1];
        const Candidate& b = placed[i];
        if (a.file.exact && b.file.exact && chained(a, b)) {
            const double latest = b.decodeStart - (a.decodeEnd - a.decodeStart);
            shift(a, std::min(0.0, latest - a.decodeStart));
        }
    }
    for (size_t i = 1; i < placed.size(); ++i) {
        const Candidate& a = placed[i - 1];
        Candidate& b = placed[i];
        if (!a.file.exact && !b.file.exact && chained(a, b)) {
            shift(b, std::max(0.0, a.decodeEnd - b.decodeStart));
        }
    }
}

// The clip track's index of the file's sample description, added when new.
uint32_t description_in_clip(ClipTrack& track, const std::vector<unsigned char>& description)
{
    for (size_t i = 0; i < track.descriptions.size(); ++i) {
        if (track.descriptions[i] == description) {
            return static_cast<uint32_t>(i + 1);
        }
    }
    track.descriptions.push_back(description);
    return static_cast<uint32_t>(track.descriptions.size());
}

int64_t ticks(double seconds, uint32_t scale)
{
    return static_cast<int64_t>(std::llround(seconds * scale));
}

// Which samples of one track of the file the clip takes: [first, last) in decode order. The
// lead of the clip's first file starts at the keyframe before the frame shown at `from`
// (shown: that frame's index); a later file's lead at its first keyframe decoded from `from`
// on (what the files before it hold is not taken twice); sound at its first sample that
// reaches past `from`; each ends after the last sample shown before `to`.
bool select_samples(const ClipFile& file, const MovieTrack& track, bool lead, bool firstOfClip, double from,
                    double to, size_t& first, size_t& last, size_t& shown)
{
    const std::vector<MovieSample>& samples = track.samples;
    first = samples.size();
    last = 0;
    if (lead && firstOfClip) {
        // The frame on screen at `from`: the last shown at or before it, else the first shown.
        size_t best = samples.size();
        for (size_t j = 0; j < samples.size(); ++j) {
            const double at = shown_at(file, track, samples[j]);
            if (at <= from && (best == samples.size() || at > shown_at(file, track, samples[best]))) {
                best = j;
            }
        }
        if (best == samples.size()) {
            for (size_t j = 0; j < samples.size(); ++j) {
                if (best == samples.size() || shown_at(file, track, samples[j]) < shown_at(file, track, samples[best])) {
                    best = j;
                }
            }
        }
        size_t key = best + 1;
        while (key > 0 && !samples[key - 1].sync) {
            --key;
        }
        if (key == 0) {
            return false;  // no keyframe to decode it from
        }
        first = key - 1;
        shown = best;
        if (first > shown) {
            shown = first;
        }
    } else if (lead) {
        for (first = 0; first < samples.size() && (!samples[first].sync || decoded_at(file, track, samples[first]) < from);
             ++first) {
        }
    } else {
        for (first = 0; first < samples.size(); ++first) {
            const MovieSample& s = samples[first];
            if (shown_at(file, track, s) + double(s.duration) / track.timescale > from) {
                break;
            }
        }
    }
    for (size_t j = first; j < samples.size(); ++j) {
        if (shown_at(file, track, samples[j]) < to) {
            last = j + 1;
        }
    }
    return last > first;
}

// Squeezes the pre-roll of the clip's first part of its lead (clip_plan.h): the samples
// before the first one, in decode order, composed at or after the first shown. Left as the
// file has them where that would not keep the shown ones after the pre-roll, or where the
// track's ticks are too coarse for it to fit in half a frame.
void squeeze_pre_roll(ClipTrack& track, ClipTrackPart& part, const MovieTrack& source, size_t shown)
{
    part.preRoll = 0;
    part.preRollShift = 0;
    track.composedLater = 0;
    const int64_t shownCts = part_clip_dts(track, part, source, shown) + part_clip_cts(track, part, source, shown);
    size_t q = part.first;
    while (q < part.last &&
           part_clip_dts(track, part, source, q) + part_clip_cts(track, part, source, q) < shownCts) {
        ++q;
    }
    const int64_t frame = ticks(double(source.samples[shown].duration) / source.timescale, track.timescale);
    const int64_t pause = frame / 2;
    const int64_t count = static_cast<int64_t>(q - part.first);
    const int64_t qDts = part_clip_dts(track, part, source, q);
    const int64_t shift = qDts - count - pause;
    if (q == part.first || q == part.last || count + pause >= frame || shift <= 0 || shownCts < qDts) {
        return;
    }
    part.preRoll = q - part.first;
    part.preRollShift = shift;
    track.composedLater = frame - pause;
}

struct Builder {
    ClipPlan& plan;
    double start, end;
    std::vector<int64_t> lastPart;    // per clip track: index into plan.parts; -1 none
    std::vector<int64_t> naturalEnd;  // per clip track: where its last part's samples end
    double leadEndWall = 0;           // decode time of the lead's last part's end
    int64_t leadEndMedia = 0;         // presentation end of the last frame shown before `end`
    size_t leadShown = 0;

    // Places one part of clip track t on the clip's timeline; the part before it of the same
    // track is stretched to reach it.
    void place_track_part(size_t t, ClipTrackPart& part, const ClipFile& file, const MovieTrack& source,
                          bool join)
    {
        ClipTrack& track = plan.tracks[t];
        const double wall = decoded_at(file, source, source.samples[part.first]);
        if (!track.placed) {
            track.placed = true;
            // The decode time 0 the shown samples have, their pre-roll squeezed before them.
            track.wallAtZero = wall + double(part.preRollShift) / track.timescale;
            part.clipDts = 0;
        } else {
            const int64_t byWall = ticks(wall - track.wallAtZero, track.timescale);
            const bool follows = lastPart[t] >= 0 && static_cast<size_t>(lastPart[t]) + 1 == plan.parts.size();
            part.clipDts = join && follows ? naturalEnd[t] : std::max(naturalEnd[t], byWall);
            // A sample lasts at most what its table entry holds.
            part.clipDts = std::min(part.clipDts, naturalEnd[t] + int64_t(UINT32_MAX) - 1);
        }
        if (lastPart[t] >= 0) {
            plan.parts[static_cast<size_t>(lastPart[t])].tracks[t].clipDtsEnd = part.clipDts;
        }
        const MovieSample& lastSample = source.samples[part.last - 1];
        const int64_t end = part_clip_dts(track, part, source, part.last - 1) +
                            std::max<int64_t>(1, ticks(double(lastSample.duration) / source.timescale, track.timescale));
        part.clipDtsEnd = end;
        naturalEnd[t] = end;
    }
};

void add_tables(ClipPlan& plan, bool largeOffsets)
{
    std::vector<uint32_t> samples(plan.tracks.size()), chunks(plan.tracks.size());
    for (ClipFilePart& filePart : plan.parts) {
        MovieSamples movie;
        // The planned files were read a moment ago; a file gone since fails the clip later.
        if (reread_clip_file(plan.files[filePart.file], movie) != 0) {
            continue;
        }
        for (size_t t = 0; t < plan.tracks.size(); ++t) {
            ClipTrackPart& part = filePart.tracks[t];
            part.tableBytes.assign(kClipTables, 0);
            if (part.fileTrack < 0) {
                continue;
            }
            const MovieTrack& source = movie.tracks[static_cast<size_t>(part.fileTrack)];
            part.sampleBase = samples[t];
            part.chunkBase = chunks[t];
            for (int table = 0; table < kClipTables; ++table) {
                part.tableBytes[table] = static_cast<uint32_t>(
                    part_table(static_cast<ClipTable>(table), plan.tracks[t], part, filePart, source, 0, largeOffsets)
                        .size());
            }
            samples[t] += static_cast<uint32_t>(part.last - part.first);
            chunks[t] += part.tableBytes[int(ClipTable::kChunkOffsets)] /
                         clip_table_entry_bytes(ClipTable::kChunkOffsets, largeOffsets);
        }
    }
    for (size_t t = 0; t < plan.tracks.size(); ++t) {
        plan.tracks[t].samples = samples[t];
        plan.tracks[t].chunks = chunks[t];
    }
}

}  // namespace

int reread_clip_file(const ClipFile& file, MovieSamples& movie)
{
    FdFile fd;
    if (const int opened = fd.open(file.path, O_RDONLY | O_NOFOLLOW)) {
        return opened;
    }
    struct stat info {};
    if (::fstat(fd.fd(), &info) != 0) {
        return -errno;
    }
    if (info.st_dev != file.device || info.st_ino != file.inode) {
        return -ESTALE;
    }
    const int read = read_movie_samples(fd, movie);
    return read > 0 ? 0 : (read < 0 ? read : -ESTALE);
}

int plan_clip(const std::vector<std::string>& candidates, double start, double end, ClipPlan& plan)
{
    plan = ClipPlan{};
    if (!std::isfinite(start) || !std::isfinite(end) || !(start < end) || end - start > kMaxClipSeconds) {
        return -EINVAL;
    }
    std::vector<Candidate> placed;
    for (const std::string& path : candidates) {
        Candidate c;
        std::string reason;
        if (place(path, c, reason)) {
            placed.push_back(c);
        } else {
            plan.skipped.push_back({path, reason});
        }
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Candidate& a, const Candidate& b) { return a.file.start < b.file.start; });
    // A file named twice (by two paths, or twice in a list) is one file.
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    placed.erase(std::remove_if(placed.begin(), placed.end(),
                                [&](const Candidate& c) {
                                    const auto added = seen.emplace(std::make_pair(c.file.device, c.file.inode), c.file.path);
                                    if (!added.second) {
                                        plan.skipped.push_back({c.file.path, "the same file as " + added.first->second});
                                    }
                                    return !added.second;
                                }),
                 placed.end());
    settle_chains(placed);
    placed.erase(std::remove_if(placed.begin(), placed.end(),
                                [&](const Candidate& c) { return !(c.end > start && c.first < end); }),
                 placed.end());
    if (placed.empty()) {
        return -ENODATA;
    }
    Builder b{plan, start, end, {}, {}};
    const bool anyAudio = std::any_of(placed.begin(), placed.end(), [](const Candidate& c) { return c.audio >= 0; });
    double shownFrom = start;
    int64_t mdat = 0;
    for (const Candidate& c : placed) {
        MovieSamples movie;
        ClipFile file = c.file;
        if (reread_clip_file(file, movie) != 0) {
            plan.skipped.push_back({file.path, "changed while the clip was planned"});
            continue;
        }
        const MovieTrack& leadSource = movie.tracks[static_cast<size_t>(c.lead)];
        if (plan.tracks.empty()) {
            ClipTrack lead;
            std::memcpy(lead.handler, leadSource.handler, 5);
            lead.timescale = leadSource.timescale;
            lead.width = leadSource.width;
            lead.height = leadSource.height;
            plan.tracks.push_back(lead);
            if (anyAudio && leadSource.is("vide")) {
                ClipTrack sound;
                std::memcpy(sound.handler, "soun", 5);
                plan.tracks.push_back(sound);
            }
            b.lastPart.assign(plan.tracks.size(), -1);
            b.naturalEnd.assign(plan.tracks.size(), 0);
        }
        if (!leadSource.is(plan.tracks[0].handler)) {
            plan.skipped.push_back({file.path, "it holds no " + std::string(plan.tracks[0].is_video() ? "video" : "sound")});
            continue;
        }
        ClipFilePart filePart;
        filePart.file = plan.files.size();
        filePart.tracks.resize(plan.tracks.size());
        const bool firstOfClip = plan.parts.empty();
        size_t shown = 0;
        ClipTrackPart& leadPart = filePart.tracks[0];
        // A later file overlapping the one before by more than the joins allow (another
        // recording into the same prefix, a file given twice) adds only what comes after.
        const double tolerance =
            !firstOfClip && file.exact && plan.files.back().exact ? kExactJoinSeconds : kNamedJoinSeconds;
        const double leadFrom = firstOfClip ? start : b.leadEndWall - tolerance;
        if (!select_samples(file, leadSource, true, firstOfClip, leadFrom, end, leadPart.first, leadPart.last, shown)) {
            if (firstOfClip) {
                plan.skipped.push_back({file.path, "no keyframe before the range's first frame"});
            }
            continue;
        }
        leadPart.fileTrack = c.lead;
        if (firstOfClip) {
            shownFrom = shown_at(file, leadSource, leadSource.samples[shown]);
            b.leadShown = shown;
        }
        // The gap before this file, on the lead's decode times.
        const double arrives = decoded_at(file, leadSource, leadSource.samples[leadPart.first]);
        const bool join = !firstOfClip && arrives - b.leadEndWall <= tolerance;
        if (!firstOfClip && !join) {
            plan.gaps.push_back({b.leadEndWall, arrives - b.leadEndWall});
        }
        if (plan.tracks.size() > 1 && c.audio >= 0 && c.audio != c.lead) {
            ClipTrackPart& soundPart = filePart.tracks[1];
            const MovieTrack& sound = movie.tracks[static_cast<size_t>(c.audio)];
            size_t unused = 0;
            const double soundFrom =
                firstOfClip ? shownFrom : decoded_at(file, leadSource, leadSource.samples[leadPart.first]);
            if (sound.timescale > 0 && select_samples(file, sound, false, false, soundFrom, end, soundPart.first,
                                                      soundPart.last, unused)) {
                soundPart.fileTrack = c.audio;
                if (plan.tracks[1].timescale == 0) {
                    plan.tracks[1].timescale = sound.timescale;
                }
            }
        }
        int64_t spanStart = INT64_MAX, spanEnd = 0;
        for (size_t t = 0; t < plan.tracks.size(); ++t) {
            ClipTrackPart& part = filePart.tracks[t];
            if (part.fileTrack < 0) {
                continue;
            }
            const MovieTrack& source = movie.tracks[static_cast<size_t>(part.fileTrack)];
            ClipTrack& track = plan.tracks[t];
            part.fileScale = source.timescale;
            part.firstOffset = source.samples[part.first].offset;
            for (const std::vector<unsigned char>& d : source.descriptions) {
                part.descriptions.push_back(description_in_clip(track, d));
            }
            for (size_t j = part.first; j < part.last; ++j) {
                const MovieSample& s = source.samples[j];
                spanStart = std::min(spanStart, s.offset);
                spanEnd = std::max(spanEnd, s.offset + int64_t(s.size));
                track.anySync = track.anySync || s.sync;
                track.anyNonSync = track.anyNonSync || !s.sync;
            }
            if (firstOfClip && t == 0) {
                squeeze_pre_roll(track, part, source, shown);
            }
            b.place_track_part(t, part, file, source, join);
            for (size_t j = part.first; j < part.last; ++j) {
                const int64_t cts = part_clip_cts(track, part, source, j);
                track.anyCts = track.anyCts || cts != 0;
                track.negativeCts = track.negativeCts || cts < 0;
            }
            b.lastPart[t] = static_cast<int64_t>(plan.parts.size());
        }
        // The end of the last frame shown before `end`, on the clip's media time.
        b.leadEndMedia = 0;
        for (size_t j = leadPart.first; j < leadPart.last; ++j) {
            const MovieSample& s = leadSource.samples[j];
            if (shown_at(file, leadSource, s) < end) {
                const int64_t at = part_clip_dts(plan.tracks[0], leadPart, leadSource, j) +
                                   part_clip_cts(plan.tracks[0], leadPart, leadSource, j) +
                                   ticks(double(s.duration) / leadSource.timescale, plan.tracks[0].timescale);
                b.leadEndMedia = std::max(b.leadEndMedia, at);
            }
        }
        const MovieSample& leadLast = leadSource.samples[leadPart.last - 1];
        b.leadEndWall = decoded_at(file, leadSource, leadLast) + double(leadLast.duration) / leadSource.timescale;
        if (firstOfClip) {
            plan.tracks[0].editMediaTime = part_clip_dts(plan.tracks[0], leadPart, leadSource, shown) +
                                           part_clip_cts(plan.tracks[0], leadPart, leadSource, shown);
        }
        filePart.spanStart = spanStart;
        filePart.spanEnd = spanEnd;
        filePart.spanAt = mdat;
        mdat += spanEnd - spanStart;
        plan.files.push_back(file);
        plan.parts.push_back(filePart);
    }
    if (plan.parts.empty()) {
        return -ENODATA;
    }
    ClipTrack& lead = plan.tracks[0];
    plan.movieScale = lead.timescale;
    plan.movieDuration = std::max<int64_t>(1, b.leadEndMedia - lead.editMediaTime);
    plan.start = shownFrom;
    plan.end = shownFrom + double(plan.movieDuration) / plan.movieScale;
    plan.mdatPayload = mdat;
    for (size_t t = 0; t < plan.tracks.size(); ++t) {
        ClipTrack& track = plan.tracks[t];
        track.mediaDuration = b.naturalEnd[t];
        if (t == 0 || !track.placed) {
            continue;
        }
        // Sound from the first frame shown on; when it begins later, silence before it.
        const double lead = track.wallAtZero - shownFrom;
        if (lead > 0) {
            track.emptyEdit = ticks(lead, plan.movieScale);
            track.editMediaTime = 0;
        } else {
            track.editMediaTime = ticks(-lead, track.timescale);
        }
    }
    plan.tracks.erase(std::remove_if(plan.tracks.begin() + 1, plan.tracks.end(),
                                     [](const ClipTrack& track) { return !track.placed; }),
                      plan.tracks.end());
    for (ClipFilePart& part : plan.parts) {
        part.tracks.resize(plan.tracks.size());
    }
    // Offsets past 4 GiB need co64: decided on the payload alone, with room for the index.
    // Chunk offsets past 4 GiB need co64: the offsets end at the mdat's end, which lies past
    // the moov, whose tables are known once made.
    add_tables(plan, false);
    int64_t tables = 0;
    for (const ClipFilePart& part : plan.parts) {
        for (const ClipTrackPart& track : part.tracks) {
            for (const uint32_t bytes : track.tableBytes) {
                tables += bytes;
            }
        }
    }
    if (mdat + tables + kClipIndexBoxes > int64_t(UINT32_MAX)) {
        plan.largeOffsets = true;
        add_tables(plan, true);
    }
    return 0;
}
