// Which reader reads a recording's camera, and on which thread. By default the camera reader
// of our own takes every camera it can, each on its recording's own thread; tests and
// benchmarks that compare it with libavformat's, or the two ways of threading it, choose for
// the whole process before recordings start.
#ifndef VDZ_MEDIA_CAMERA_READER_CHOICE_H
#define VDZ_MEDIA_CAMERA_READER_CHOICE_H

enum class CameraReader {
    Automatic,    // our own for RTSP over TCP with codecs it knows, libavformat's for the rest
    Libavformat,  // libavformat's for every rtsp:// camera (rtsps:// is still never read unchecked)
    // As Automatic, and ours also for rtsp:// cameras whose sound is recorded: for comparing
    // the sound of both readers.
    OwnWithSound,
};
void choose_camera_reader(CameraReader reader);
CameraReader chosen_camera_reader();

enum class CameraThreads {
    Shared,     // a few threads read every camera's socket as it becomes readable
    Recording,  // each recording reads its camera on its own thread
};
void choose_camera_threads(CameraThreads threads);
CameraThreads chosen_camera_threads();

#endif
