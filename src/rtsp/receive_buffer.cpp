#include "rtsp/receive_buffer.h"

#include <cstring>

namespace rtsp {

ReceiveBuffer::ReceiveBuffer(size_t capacity) : storage(new uint8_t[capacity]), capacity(capacity) {}

uint8_t* ReceiveBuffer::room(size_t wanted, size_t& available)
{
    if (capacity - end < wanted && begin > 0) {
        // Only the unparsed tail moves, and only when the free room at the back is short.
        std::memmove(storage.get(), storage.get() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    available = capacity - end;
    return storage.get() + end;
}

void ReceiveBuffer::filled(size_t bytes)
{
    end += bytes < capacity - end ? bytes : capacity - end;
}

void ReceiveBuffer::consume(size_t bytes)
{
    begin += bytes < end - begin ? bytes : end - begin;
    if (begin == end) {
        begin = end = 0;
    }
}

}  // namespace rtsp
