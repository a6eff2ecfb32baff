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
