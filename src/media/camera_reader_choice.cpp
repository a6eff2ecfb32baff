#include "media/camera_reader_choice.h"

#include <atomic>

namespace {

std::atomic<CameraReader> reader{CameraReader::Automatic};
// A thread each: measured in the whole recorder, sharing the threads saved no CPU (the writer's
// wake-ups stay), and on a machine short of cores a few shared threads got too small a share
// for hundreds of cameras, whose recordings then stalled.
std::atomic<CameraThreads> threads{CameraThreads::Recording};

}  // namespace

void choose_camera_reader(CameraReader chosen)
{
    reader.store(chosen, std::memory_order_relaxed);
}

CameraReader chosen_camera_reader()
{
    return reader.load(std::memory_order_relaxed);
}

void choose_camera_threads(CameraThreads chosen)
{
    threads.store(chosen, std::memory_order_relaxed);
}

CameraThreads chosen_camera_threads()
{
    return threads.load(std::memory_order_relaxed);
}
