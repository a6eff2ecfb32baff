// Finishing a file written in fragments (crash-safe while it grows) into a classic MP4 with
// its index at the front: in place when the file kept room for the index (in_place_finish.h),
// else into a temporary file beside it: at the level of the boxes when they hold nothing
// unexpected (fragments_to_classic.h), else by a stream copy (media/classic_remux.h); then the
// rename over the fragmented file between the fsyncs of the data and of the directory (for a
// file just closed, the data is written out after, in the background).
#include "finish/classic_finish.h"

#include "vodevidedazod.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "finish/durable_file.h"
#include "finish/fd_file.h"
#include "finish/fragments_to_classic.h"
#include "finish/in_place_finish.h"
#include "media/classic_remux.h"

namespace {

int finish(const char* path, int (*replace)(const std::string& temporary, const std::string& path),
           InPlaceSync sync)
{
    if (!path || !*path) {
        return -EINVAL;
    }
    // In place when the file kept room for its index (or a kill interrupted that); a failed
    // write leaves a file that plays and that the next finish completes.
    const int inPlace = finish_in_place(path, sync);
    if (inPlace != 0) {
        return inPlace;
    }
    Mp4Layout layout;
    if (const int read = read_file_layout(path, layout)) {
        return read;
    }
    if (layout.form == Mp4Layout::kClassic) {
        return 0;
    }
    if (layout.form == Mp4Layout::kNotMp4 && layout.fileBytes != 0) {
        return invalid_data_error();
    }
    if (layout.form != Mp4Layout::kFragmented || layout.samples == 0) {
        return -ENODATA;
    }
    const std::string temporary = std::string(path) + VDZ_FINISHING_SUFFIX;
    // Whatever the box-level path declines or fails at, the remux may still do.
    int ret = write_classic_from_fragments(path, temporary);
    if (ret <= 0) {
        ::unlink(temporary.c_str());
        ret = write_classic_by_remux(path, temporary, layout);
    }
    if (ret >= 0) {
        ret = replace(temporary, path);
    }
    if (ret < 0) {
        ::unlink(temporary.c_str());
        return ret;
    }
    return 1;
}

}  // namespace

int read_file_layout(const std::string& path, Mp4Layout& layout)
{
    layout = Mp4Layout{};
    FdFile file;
    if (const int opened = file.open(path, O_RDONLY)) {
        return opened;
    }
    return read_mp4_layout(file, layout);
}

int finish_save_mp4_file(const char* path)
{
    return finish(path, replace_durably, InPlaceSync::kNow);
}

int finish_closed_file(const char* path)
{
    return finish(path, replace_promptly, InPlaceSync::kBackground);
}
