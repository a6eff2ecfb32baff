#include "media/camera_reader_choice.h"

#include <atomic>

namespace {

std::atomic<CameraReader> reader{CameraReader::Automatic};
std::atomic<CameraThreads> threads{CameraThreads::Shared};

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
