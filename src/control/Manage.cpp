#include "control/Manage.h"

#include <thread>
#include <utility>

#include "control/option_sets.h"
#include "media/ffmpeg_setup.h"

// Empties the registry at process exit. The instance itself is never destroyed: recorder
// threads still running then may report, and must find a valid (empty) registry.
struct RegistryReset {
    Manage* instance;
    ~RegistryReset() { instance->RemoveAll(); }
};

Manage& Manage::get_instance()
{
    static Manage* const instance = new Manage();
    static const RegistryReset reset{instance};
    return *instance;
}

int Manage::Init(vdz_status_callback hostFn)
{
    hostCallback.store(hostFn);
    return media_init();
}

void Manage::NewSaveMP4(std::string id, std::string inputUrl, std::string outputPrefix,
                        int32_t segmentSeconds)
{
    OptionSet inputOptions = input_option_set(sound_recording());
    OptionSet outputOptions = output_option_set();
    auto recorder = std::make_shared<SaveMP4>(id, std::move(inputUrl), std::move(outputPrefix),
                                              segmentSeconds, inputOptions, outputOptions, callback);
    std::shared_ptr<SaveMP4> replaced;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        const auto trusted = trusts.find(id);
        if (trusted != trusts.end()) {
            recorder->TrustCamera(trusted->second);
        }
        auto it = recorders.find(id);
        if (it != recorders.end()) {
            it->second->Stop();
            replaced = std::move(it->second);
            it->second = recorder;
        } else {
            recorders.emplace(id, recorder);
        }
    }
    try {
        std::thread([recorder]() { recorder->Start(); }).detach();
    } catch (...) {
        // No reader thread: nothing will ever report for this recorder, so do it here.
        recorder->Stop();
        RemoveIfCurrent(id, *recorder);
        Deliver(id, kEndStatus, kEndDetail);
    }
}

void Manage::StopSaveMP4(std::string id)
{
    StopAny(id);
}

void Manage::TrustCamera(const std::string& id, CameraTrust trust)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (trust.sha256Fingerprint.empty() && trust.caFile.empty()) {
        trusts.erase(id);
    } else {
        trusts[id] = std::move(trust);
    }
}

void Manage::StopAny(const std::string& id)
{
    std::shared_ptr<SaveMP4> removed;  // released after unlocking
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = recorders.find(id);
    if (it != recorders.end()) {
        it->second->Stop();
        removed = std::move(it->second);
        recorders.erase(it);
    }
}

void Manage::RemoveIfCurrent(const std::string& id, const SaveMP4& recorder)
{
    std::shared_ptr<SaveMP4> removed;  // released after unlocking
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = recorders.find(id);
    if (it != recorders.end() && it->second.get() == &recorder) {
        it->second->Stop();
        removed = std::move(it->second);
        recorders.erase(it);
    }
}

void Manage::RemoveAll()
{
    std::map<std::string, std::shared_ptr<SaveMP4>> removed;
    std::lock_guard<std::mutex> lock(registryMutex);
    removed.swap(recorders);
}

void Manage::Deliver(const std::string& id, const std::string& status, const std::string& detail)
{
    const vdz_status_callback hostFn = hostCallback.load();
    if (!hostFn) {
        return;
    }
    try {
        hostFn(id.c_str(), status.c_str(), detail.c_str());
    } catch (...) {
        // A C++ host's exception must not end the recorder's thread, and with it the process.
    }
}

void callback(std::string id, std::string status, std::string detail)
{
    Manage& manage = Manage::get_instance();
    if (status == kEndStatus) {
        // Only the recorder that ended leaves the registry: a replacement registered under
        // the same id in the meantime keeps running. A report from no known recorder leaves
        // the registry alone.
        if (const SaveMP4* ended = SaveMP4::reporting()) {
            manage.RemoveIfCurrent(id, *ended);
        }
    }
    manage.Deliver(id, status, detail);
}
