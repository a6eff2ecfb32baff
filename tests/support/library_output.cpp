/*
 * Copies packets from an opened input through the library's output, which is closed on every way
 * out, until the input ends or the written time reaches the limit.
 */
#include "library_output.h"

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "control/option_sets.h"

bool write_with_library_output(InputWrapper* input, const std::string& path, int seconds)
{
    OutputWrapper out;
    init_output(&out, input, path.c_str());
    std::unique_ptr<OutputWrapper, void (*)(OutputWrapper*)> output(&out, close_output);
    // The options have to be in place before open_output, which takes them from out.
    for (const auto& option : output_option_set()) {
        set_avdic(&out.options, option.first.c_str(), option.second.c_str());
    }
    if (open_output(&out) != 0) {
        return false;
    }
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    for (int64_t elapsedMs = 0; seconds <= 0 || elapsedMs < seconds * int64_t{1000};) {
        if (read_input(input, packet.get()) < 0) {
            // Running out of packets is success without a limit, and failure when the limit was
            // not reached.
            return seconds <= 0;
        }
        elapsedMs = write_frame(&out, packet.get());
        av_packet_unref(packet.get());
        if (elapsedMs < 0) {
            return false;
        }
    }
    return true;
}
