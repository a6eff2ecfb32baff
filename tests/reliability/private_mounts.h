// Mounts only this test process sees: a small tmpfs to fill up, a read-only view of a folder.
// The test's main re-executes the process under unshare(1) in a mount namespace of its own
// where that is permitted (root, or user namespaces); elsewhere the tests that need it skip.
#ifndef VDZ_TESTS_RELIABILITY_PRIVATE_MOUNTS_H
#define VDZ_TESTS_RELIABILITY_PRIVATE_MOUNTS_H

#include <memory>
#include <string>

// First thing in main, while the process has one thread. Returns when already inside, or
// when no private namespace can be had.
void enter_private_mount_namespace(char** argv);

// Empty when this process may mount; else the reason it may not.
std::string private_mounts_unavailable();

// A mount over an existing folder, detached again when destroyed.
class ScopedMount {
public:
    // A tmpfs of the given size; null with *why filled in on failure.
    static std::unique_ptr<ScopedMount> tmpfs(const std::string& dir, long bytes, std::string* why);
    // The folder itself, from now on read-only: files open for writing stay writable, as
    // when a disk is remounted read-only under a running program.
    static std::unique_ptr<ScopedMount> readOnly(const std::string& dir, std::string* why);
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

private:
    explicit ScopedMount(std::string dir) : dir(std::move(dir)) {}
    std::string dir;
};

#endif
