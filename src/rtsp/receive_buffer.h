// What came from the camera and is not yet parsed. Filled by large reads straight into its
// free room, emptied from the front as messages are taken; it never grows past its bound.
#ifndef VDZ_RTSP_RECEIVE_BUFFER_H
#define VDZ_RTSP_RECEIVE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtsp {

class ReceiveBuffer {
public:
    // capacity: the most it holds, which must fit the largest message plus one read.
    explicit ReceiveBuffer(size_t capacity);

    const uint8_t* data() const { return storage.get() + begin; }
    size_t size() const { return end - begin; }

    // Room for the next read, at least `wanted` bytes when the buffer can make it by moving
    // what it holds to the front; fewer (maybe 0) when it is that full.
    uint8_t* room(size_t wanted, size_t& available);
    void filled(size_t bytes);
    void consume(size_t bytes);

private:
    std::unique_ptr<uint8_t[]> storage;
    size_t capacity;
    size_t begin = 0;
    size_t end = 0;
};

}  // namespace rtsp

#endif
