// The process-wide registry of running recorders, keyed by recording id, and the relay that
// passes every recorder report on to the host.
#ifndef VDZ_CONTROL_MANAGE_H
#define VDZ_CONTROL_MANAGE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "recorder/SaveMP4.h"
#include "vodevidedazod.h"

class Manage {
public:
    VDZ_API static Manage& get_instance();

    VDZ_API int Init(vdz_status_callback callback);
    VDZ_API void NewSaveMP4(std::string id, std::string inputUrl, std::string outputPrefix,
                               int32_t segmentSeconds);
    VDZ_API void StopSaveMP4(std::string id);
    // How the rtsps:// camera of the recordings started under id from now on proves who it is;
    // an empty trust is the system's CAs again.
    void TrustCamera(const std::string& id, CameraTrust trust);

    Manage(const Manage&) = delete;
    Manage& operator=(const Manage&) = delete;

private:
    friend void callback(std::string id, std::string status, std::string detail);
    friend struct RegistryReset;

    Manage() = default;

    // Stops and removes whatever recorder is registered under id.
    void StopAny(const std::string& id);
    // Stops and removes recorder, if it is still the one registered under id: a recorder
    // that ended must not take its replacement with it.
    void RemoveIfCurrent(const std::string& id, const SaveMP4& recorder);
    void RemoveAll();
    void Deliver(const std::string& id, const std::string& status, const std::string& detail);

    // Atomic: a host may register a new callback while recorders report.
    std::atomic<vdz_status_callback> hostCallback{nullptr};
    std::mutex registryMutex;
    std::map<std::string, std::shared_ptr<SaveMP4>> recorders;
    std::map<std::string, CameraTrust> trusts;  // behind registryMutex
};

// The report function of every recorder.
void callback(std::string id, std::string status, std::string detail);

#endif
