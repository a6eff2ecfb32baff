/*
 * Makes shared records whose close function runs by itself. Closing derives from the plain record
 * and calls Close in its destructor, and each maker fills the record through its init function
 * before handing it out as a pointer to the base.
 */
#include "media/media_records.h"

#include <new>

namespace {

template <typename Record, void (*Close)(Record*)>
struct Closing : Record {
    Closing() : Record{} {}
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
    ~Closing() { Close(this); }
};

}  // namespace

std::shared_ptr<AVPacketWrapper> make_packet_record()
{
    auto record = std::make_shared<Closing<AVPacketWrapper, close_av_packet>>();
    init_av_packet(record.get());
    // Returning null drops the only reference, so close_av_packet still runs, on a record that has
    // no packet.
    if (!record->packet) {
        return nullptr;
    }
    return record;
}

std::shared_ptr<InputWrapper> make_input_record(const std::string& url)
{
    auto record = std::make_shared<Closing<InputWrapper, close_input>>();
    init_input(record.get(), url.c_str());
    return record;
}

std::shared_ptr<OutputWrapper> make_output_record(InputWrapper* input, const std::string& path)
{
    auto record = std::make_shared<Closing<OutputWrapper, close_output>>();
    init_output(record.get(), input, path.c_str());
    return record;
}
