// Cameras of the reader of our own read on a few threads of the process instead of a thread
// each: every camera's socket waits in one epoll set per thread, and a thread that wakes
// reads each camera that has something, in one large read, and hands its packets on. A thread
// per camera costs a wake-up and a switch of threads for every read; shared, one wake-up
// serves every camera that was ready. The threads start as cameras come (up to a few) and
// stay for the life of the process; they never call the host.
#ifndef VDZ_MEDIA_SHARED_READING_H
#define VDZ_MEDIA_SHARED_READING_H

#include <cstdint>

#include "media/packet_sink.h"
#include "vodevidedazod.h"

// Whether the input's camera is read on the shared threads: one of the reader of our own,
// with the threads chosen shared (camera_reader_choice.h).
bool reads_on_shared_threads(const InputWrapper& input);

class SharedReading {
public:
    // Hands the packets read while the input was probed to the sink, on the calling thread,
    // then reads the camera on a shared thread, each packet to the sink there; when reading
    // ends by itself (the camera closed, went silent or failed), sink.ended() there, once.
    // Throws when no thread can be had.
    SharedReading(InputWrapper& input, PacketSink& sink);
    // Takes the camera off its thread: once it returns, neither camera nor sink is used there.
    ~SharedReading();
    SharedReading(const SharedReading&) = delete;
    SharedReading& operator=(const SharedReading&) = delete;

private:
    uint64_t id = 0;  // 0: never reached a thread
    class ReadingThread* thread = nullptr;
};

#endif
