#include "codec/nal_units.h"

namespace {

// Offset just past the next 00 00 01 start code at or after `from`, or `size`.
size_t after_start_code(const uint8_t* data, size_t size, size_t from)
{
    for (size_t i = from; i + 2 < size; ++i) {
        if (data[i + 2] > 1) {
            i += 2;  // none of the three bytes can end a start code here
        } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i + 3;
        }
    }
    return size;
}

int nal_type(AVCodecID codec, const NalUnit& nal)
{
    if (nal.size < 1) {
        return -1;
    }
    return codec == AV_CODEC_ID_H264 ? nal.data[0] & 0x1f : (nal.data[0] >> 1) & 0x3f;
}

size_t header_size(AVCodecID codec)
{
    return codec == AV_CODEC_ID_H264 ? 1 : 2;
}

}  // namespace

bool is_annex_b(const uint8_t* data, size_t size)
{
    return data && size >= 3 && data[0] == 0 && data[1] == 0 &&
           (data[2] == 1 || (size >= 4 && data[2] == 0 && data[3] == 1));
}

NalReader::NalReader(const uint8_t* data, size_t size)
    : data(data), size(size), start(is_annex_b(data, size) ? after_start_code(data, size, 0) : size)
{
}

bool NalReader::next(NalUnit& unit)
{
    while (start < size) {
        const size_t next = after_start_code(data, size, start);
        size_t end = next < size ? next - 3 : size;
        while (end > start && data[end - 1] == 0) {
            --end;  // a four-byte start code's leading zero, or trailing padding
        }
        const size_t begin = start;
        start = next;
        if (end > begin) {
            unit = {data + begin, end - begin};
            return true;
        }
    }
    return false;
}

bool nal_is_slice(AVCodecID codec, const NalUnit& nal)
{
    const int type = nal_type(codec, nal);
    if (codec == AV_CODEC_ID_H264) {
        return type >= 1 && type <= 5;
    }
    return type >= 0 && type <= 31;  // HEVC: types 0 to 31 are slice segments
}

bool nal_starts_picture(AVCodecID codec, const NalUnit& nal)
{
    // H.264: first_mb_in_slice is ue(v), a single 1 bit when 0. HEVC:
    // first_slice_segment_in_pic_flag. Both are the top bit right after the header.
    const size_t header = header_size(codec);
    return nal_is_slice(codec, nal) && nal.size > header && (nal.data[header] & 0x80);
}

bool nal_is_parameter_set(AVCodecID codec, const NalUnit& nal)
{
    const int type = nal_type(codec, nal);
    if (codec == AV_CODEC_ID_H264) {
        return type == 7 || type == 8;
    }
    return type >= 32 && type <= 34;
}

bool nal_is_delimiter(AVCodecID codec, const NalUnit& nal)
{
    return nal_type(codec, nal) == (codec == AV_CODEC_ID_H264 ? 9 : 35);
}

NalUnitStarts::NalUnitStarts(const uint8_t* data, size_t size)
    : data(data), size(size), start(is_annex_b(data, size) ? after_start_code(data, size, 0) : size)
{
}

bool NalUnitStarts::next(NalUnit& unit)
{
    if (given) {
        start = after_start_code(data, size, start);
        given = false;
    }
    while (start < size) {
        // Zeros up to a start code are padding, not a unit. A unit may begin with a zero byte
        // (HEVC's most common slice type does): it is one when a byte other than a start
        // code's follows. As in next(), a start code that ends the data is part of the unit before it.
        size_t first = start;
        while (first < size && data[first] == 0) {
            ++first;
        }
        if (first == size) {
            start = size;
            return false;
        }
        if (data[first] == 1 && first - start >= 2 && first + 1 < size) {
            start = first + 1;
            continue;
        }
        unit = {data + start, size - start};
        given = true;
        return true;
    }
    return false;
}
