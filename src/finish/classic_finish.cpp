// Finishing a file written in fragments (crash-safe while it grows) into a classic MP4 with
// its index at the front: in place when the file kept room for the index (in_place_finish.h),
// else into a temporary file beside it: at the level of the boxes when they hold nothing
// unexpected (fragments_to_classic.h), else by a stream copy (media/classic_remux.h); then the
// temporary's data on the disk, the rename over the fragmented file, and its directory. A
// classic file is checked: one whose index points past its end is rebuilt, by a copy, with
// the samples that are there.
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
#include "media/media_message.h"
#include "mp4/classic_index.h"

namespace {

using Replace = int (*)(const std::string& temporary, const std::string& path);

// The barriers of a recording's finish: rounds of the process's durability writer.
class RoundBarrier final : public Barrier {
public:
    explicit RoundBarrier(DurableFile& file) : file(file) {}
    int wait() override { return file.settle(); }

private:
    DurableFile& file;
};

// Writes with write (1 written, 0 declined, -errno) into the temporary beside path, then
// replaces path with it. 1, 0 when declined, -errno.
template <typename Write>
int through_temporary(const std::string& path, Replace replace, Write write)
{
    const std::string temporary = path + VDZ_FINISHING_SUFFIX;
    int ret = write(temporary);
    if (ret > 0) {
        ret = replace(temporary, path);
        ret = ret < 0 ? ret : 1;
    }
    if (ret <= 0) {
        ::unlink(temporary.c_str());
    }
    return ret;
}

// A classic file: 0 when its index lies inside it; else rebuilt with the samples that are
// there, 1, or -errno (ENODATA: nothing is left to index).
int check_classic(const std::string& path, Replace replace)
{
    FdFile file;
    if (const int opened = file.open(path, O_RDONLY)) {
        return opened;
    }
    FragmentIndex index;
    const int read = read_classic_index(file, index);
    const int64_t fileBytes = file.size();
    if (read <= 0 || fileBytes < 0 || index_within(index, fileBytes)) {
        // Tables this does not read are a file of someone else's: taken as it is.
        return read < 0 ? read : fileBytes < 0 ? static_cast<int>(fileBytes) : 0;
    }
    if (!cut_index_to(index, fileBytes)) {
        return -ENODATA;
    }
    const int rebuilt = through_temporary(path, replace, [&](const std::string& temporary) {
        return write_classic_copy(file, index, temporary);
    });
    if (rebuilt > 0) {
        media_message("%s: its index named samples past its end; rebuilt with the %zu frames in it\n", path.c_str(),
                      index.tracks.front().samples.size());
    }
    return rebuilt == 0 ? invalid_data_error() : rebuilt;
}

// What the in-place finish declined.
int finish_otherwise(const std::string& path, Replace replace)
{
    Mp4Layout layout;
    if (const int read = read_file_layout(path, layout)) {
        return read;
    }
    if (layout.form == Mp4Layout::kClassic) {
        return check_classic(path, replace);
    }
    if (layout.form == Mp4Layout::kNotMp4 && layout.fileBytes != 0) {
        return invalid_data_error();
    }
    if (layout.form != Mp4Layout::kFragmented || layout.samples == 0) {
        return -ENODATA;
    }
    return through_temporary(path, replace, [&](const std::string& temporary) {
        // Whatever the box-level path declines or fails at, the remux may still do.
        int written = write_classic_from_fragments(path, temporary);
        if (written <= 0) {
            ::unlink(temporary.c_str());
            written = write_classic_by_remux(path, temporary, layout);
            written = written < 0 ? written : 1;
        }
        return written;
    });
}

void say_why_not(const char* path, int result)
{
    if (result == -ENODATA) {
        media_message("Could not finish %s: it holds no complete frame\n", path);
    } else if (result == invalid_data_error()) {
        media_message("Could not finish %s: not an MP4 file of a recording, or damaged beyond repair\n", path);
    } else {
        media_message("Could not finish %s: %s\n", path, media_error_text(result).c_str());
    }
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
    if (!path || !*path) {
        return -EINVAL;
    }
    int ret = finish_in_place(path);
    if (ret == 0) {
        ret = finish_otherwise(path, replace_durably);
    } else if (ret > 0) {
        // A file left by a crash may have been named after the last sync of its directory.
        const int synced = sync_directory_of(path);
        ret = synced < 0 ? synced : ret;
    }
    if (ret < 0) {
        say_why_not(path, ret);
    }
    return ret;
}

int finish_closed_file(DurableFile& file)
{
    FdFile view;
    view.borrow(file.fd());
    RoundBarrier barrier(file);
    int ret = finish_in_place(view, barrier);
    if (ret > 0) {
        // Its last step ended with a round after every write, and the name had its round
        // when the file was created: nothing is left to wait for.
        return ret;
    }
    if (ret == 0) {
        ret = finish_otherwise(file.path(), replace_in_rounds);
    }
    // Finished or not, what is there is on the disk before it is reported.
    if (const int settled = file.settle()) {
        media_message("Could not sync %s to the disk: %s\n", file.path().c_str(), media_error_text(settled).c_str());
    }
    return ret;
}
