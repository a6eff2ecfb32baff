// The entry points a host calls. Nothing may escape into the host: a failure inside a
// recording reaches it only as that recording's "end" report.
#include <cerrno>
#include <string>

#include "control/Manage.h"
#include "media/media_message.h"
#include "recorder/loss_reports.h"
#include "vodevidedazod.h"

int init_save_mp4(vdz_status_callback callback)
{
    try {
        return Manage::get_instance().Init(callback);
    } catch (...) {
        return -ENOMEM;
    }
}

void new_save_mp4(const char* id, const char* inputUrl, const char* outputPrefix,
                  int32_t segmentSeconds)
{
    if (!id || !inputUrl || !outputPrefix) {
        return;
    }
    try {
        Manage::get_instance().NewSaveMP4(id, inputUrl, outputPrefix, segmentSeconds);
    } catch (...) {
    }
}

void stop_save_mp4(const char* id)
{
    if (!id) {
        return;
    }
    try {
        Manage::get_instance().StopSaveMP4(id);
    } catch (...) {
    }
}

void report_save_mp4_losses(int on)
{
    set_loss_reports(on != 0);
}

const char* save_mp4_current_id(void)
{
    const SaveMP4* recorder = SaveMP4::reporting();
    return recorder ? recorder->RecordingId().c_str() : nullptr;
}

void log_save_mp4_messages(int on)
{
    media_messages_to_log(on != 0);
}
