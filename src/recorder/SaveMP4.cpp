// The recorder and its reader side: open the input, start the writer, queue every packet
// read, and report "end" exactly once whatever happened.
#include "recorder/SaveMP4.h"

#include <utility>

#include "media/media_records.h"

namespace {

const char kEndDetail[] = "err, exception end ...";

thread_local const SaveMP4* tls_reporting = nullptr;

// Marks the calling thread as this recorder's reader for as long as Start runs.
class ReportingScope {
public:
    explicit ReportingScope(const SaveMP4* recorder) : previous(tls_reporting) { tls_reporting = recorder; }
    ~ReportingScope() { tls_reporting = previous; }
    ReportingScope(const ReportingScope&) = delete;
    ReportingScope& operator=(const ReportingScope&) = delete;

private:
    const SaveMP4* previous;
};

}  // namespace

SaveMP4::SaveMP4(std::string id, std::string inputUrl, std::string outputPrefix,
                 int32_t segmentSeconds, OptionSet inputOptions, OptionSet outputOptions,
                 ReportFn reportFn)
    : id(std::move(id)),
      inputUrl(std::move(inputUrl)),
      outputPrefix(std::move(outputPrefix)),
      inputOptions(std::move(inputOptions)),
      outputOptions(std::move(outputOptions)),
      reportFn(reportFn),
      segmentSeconds(segmentSeconds)
{
}

const SaveMP4* SaveMP4::reporting()
{
    return tls_reporting;
}

int SaveMP4::Start()
{
    const ReportingScope scope(this);
    // Held until after the report: the input is closed only once "end" has gone out.
    std::shared_ptr<InputWrapper> input;
    try {
        input = make_input_record(inputUrl);
        for (const auto& option : inputOptions) {
            set_avdic(&input->options, option.first.c_str(), option.second.c_str());
        }
        if (open_and_probe(input.get()) >= 0) {
            std::thread writer = outFileThread(input);
            ReadPackets(input.get());
            try {
                packetQueue.push(nullptr);
            } catch (...) {
            }
            writer.join();
        }
    } catch (...) {
        // Out of memory or no thread for the writer: the recording ends like any other.
    }
    stopFlag = true;
    Report("end", kEndDetail);
    input.reset();
    return 0;
}

void SaveMP4::ReadPackets(InputWrapper* input)
{
    try {
        while (!stopFlag) {
            std::shared_ptr<AVPacketWrapper> packet = make_packet_record();
            if (!packet || read_input(input, packet->packet) < 0) {
                stopFlag = true;
                break;
            }
            packetQueue.push(std::move(packet));
        }
    } catch (...) {
        stopFlag = true;
    }
}

void SaveMP4::Stop()
{
    stopFlag = true;
}

std::thread SaveMP4::outFileThread(std::shared_ptr<InputWrapper> input)
{
    return std::thread([this, input]() {
        try {
            WriteSegments(input);
        } catch (...) {
            stopFlag = true;
        }
    });
}

void SaveMP4::Report(const char* status, const std::string& detail)
{
    if (reportFn) {
        reportFn(id, status, detail);
    }
}
