/*
 * Joins NAL units into one buffer per picture, each behind a start code, and moves finished
 * pictures into the caller's vector. For each packet the caller runs begin_packet, then the unit
 * or fragment calls, then end_packet; flush hands over what is still pending. Unit and fragment
 * bytes pass fits first, which starts discarding once a picture outgrows its bound, and emit
 * resets that state for the next picture.
 */
#include "rtsp/video_access_unit.h"

#include <algorithm>

namespace rtsp {

namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

}  // namespace

// With largest at 0 the bound is 4 MiB, at 1.5 MiB it is 6 MiB, and at 3 MiB the product of 12 MiB
// is cut to 8 MiB. Only emitted pictures raise largest.
size_t VideoAccessUnitBuilder::bound() const
{
    return std::min(kMaxBoundBytes, std::max(kMinBoundBytes, kBoundFactor * largest));
}

bool VideoAccessUnitBuilder::fits(size_t more)
{
    if (discarding) {
        return false;
    }
    if (unit.data.size() + more <= bound()) {
        return true;
    }
    // Dropped whole: a picture missing its end does not decode, and the next one with a new
    // timestamp or after a marker starts clean.
    ++counts.oversizedUnits;
    discarding = true;
    // Must fall with the data: drop_open_fragment would otherwise resize the emptied buffer back
    // up to fragmentStart, filling it with zeros.
    fragmentOpen = false;
    unit.data.clear();
    unit.data.shrink_to_fit();
    unit.keyframe = false;
    return false;
}

void VideoAccessUnitBuilder::append_start_code()
{
    // With splitInside on, emit has put the first zero at the end of the previous picture, so this
    // one opens with 0 0 1. The first picture has no predecessor and keeps all four bytes.
    const bool shortened = splitInside && emittedAny && unit.data.empty();
    unit.data.insert(unit.data.end(), std::begin(kStartCode) + (shortened ? 1 : 0), std::end(kStartCode));
}

void VideoAccessUnitBuilder::begin_packet(int64_t timestamp, bool afterGap, std::vector<AccessUnit>& out)
{
    if (pending && timestamp != unit.timestamp) {
        emit(false, out);
    }
    if (afterGap && fragmentOpen) {
        drop_open_fragment();
    }
    if (!pending) {
        pending = true;
        unit.timestamp = timestamp;
    }
}

void VideoAccessUnitBuilder::add_unit(const uint8_t* data, size_t size, bool key)
{
    if (size == 0 || !fits(sizeof kStartCode + size)) {
        return;
    }
    if (fragmentOpen) {
        drop_open_fragment();  // a whole unit cannot come inside a fragmented one
    }
    append_start_code();
    unit.data.insert(unit.data.end(), data, data + size);
    unit.keyframe = unit.keyframe || key;
}

void VideoAccessUnitBuilder::begin_fragment(const uint8_t* header, size_t headerSize, const uint8_t* data, size_t size,
                                            bool key)
{
    if (fragmentOpen) {
        drop_open_fragment();
    }
    if (!fits(sizeof kStartCode + headerSize + size)) {
        return;
    }
    // Taken before the start code goes in, so drop_open_fragment removes that too.
    fragmentStart = unit.data.size();
    fragmentOpen = true;
    fragmentKey = key;
    append_start_code();
    unit.data.insert(unit.data.end(), header, header + headerSize);
    unit.data.insert(unit.data.end(), data, data + size);
}

void VideoAccessUnitBuilder::continue_fragment(const uint8_t* data, size_t size)
{
    if (!fragmentOpen) {
        if (!discarding) {
            ++counts.fragmentsWithoutStart;
        }
        return;
    }
    if (fits(size)) {
        unit.data.insert(unit.data.end(), data, data + size);
    }
}

void VideoAccessUnitBuilder::end_fragment()
{
    if (fragmentOpen) {
        fragmentOpen = false;
        // Set only now, so a key fragment that gets dropped does not mark the picture as a
        // keyframe.
        unit.keyframe = unit.keyframe || fragmentKey;
    }
}

void VideoAccessUnitBuilder::drop_open_fragment()
{
    ++counts.unfinishedFragments;
    unit.data.resize(fragmentStart);
    fragmentOpen = false;
}

void VideoAccessUnitBuilder::end_packet(bool marker, std::vector<AccessUnit>& out)
{
    if (marker && pending) {
        emit(true, out);
    }
}

void VideoAccessUnitBuilder::flush(std::vector<AccessUnit>& out)
{
    if (pending) {
        emit(false, out);
    }
}

void VideoAccessUnitBuilder::emit(bool marker, std::vector<AccessUnit>& out)
{
    if (fragmentOpen) {
        drop_open_fragment();
    }
    if (!discarding && !unit.data.empty()) {
        if (splitInside) {
            unit.data.push_back(0);  // the first zero of the next picture's start code
        }
        emittedAny = true;
        largest = std::max(largest, unit.data.size());
        unit.marker = marker;
        const size_t reserve = unit.data.size();
        out.push_back(std::move(unit));
        unit = AccessUnit();
        unit.data.reserve(reserve);  // the next picture is likely about as large
    }
    // Also reached when the picture was discarded or empty and nothing was handed out.
    unit.data.clear();
    unit.keyframe = false;
    pending = false;
    discarding = false;
}

}  // namespace rtsp
