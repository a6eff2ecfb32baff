/*
 * Re-executes the program through unshare so that its mounts stay private, and ties each mount to
 * the life of an object. An environment variable carries the outcome across the exec: the second
 * pass through main finds it and goes on, and tests read it as the reason to skip.
 */
#include "private_mounts.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// Set in the re-executed process: "1" inside a private namespace, else why there is none.
const char kState[] = "VDZ_PRIVATE_MOUNTS";

// Gives the child's exit code, or -1 when it could not be started or waited for, or was killed by
// a signal.
int run(std::vector<const char*> args)
{
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, const_cast<char**>(args.data()), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void enter_private_mount_namespace(char** argv)
{
    if (std::getenv(kState)) {
        return;
    }
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        ::setenv(kState, "cannot find this program's path", 1);
        return;
    }
    self[n] = '\0';
    // Tried as a probe first, so that a refusal means skipping, not a failed exec.
    const std::vector<std::vector<const char*>> ways = {{"unshare", "--mount"},
                                                        {"unshare", "--map-root-user", "--mount"}};
    // Plain unshare suits root; mapping to root in a new user namespace is the fallback for other
    // users.
    for (const std::vector<const char*>& way : ways) {
        std::vector<const char*> probe = way;
        probe.insert(probe.end(), {"--propagation", "private", "true"});
        if (run(probe) != 0) {
            continue;
        }
        std::vector<const char*> args = way;
        args.insert(args.end(), {"--propagation", "private", "--", self});
        for (char** arg = argv + 1; *arg; ++arg) {
            args.push_back(*arg);
        }
        args.push_back(nullptr);
        ::setenv(kState, "1", 1);
        ::execvp(args[0], const_cast<char**>(args.data()));
        // A successful exec never returns, so here it failed, and the line after the loop replaces
        // the "1" set before it.
        break;
    }
    ::setenv(kState, "unshare(1) may not make a mount namespace here (needs root or user namespaces)", 1);
}

std::string private_mounts_unavailable()
{
    const char* state = std::getenv(kState);
    if (!state) {
        return "the test's main did not try to enter a private mount namespace";
    }
    return std::strcmp(state, "1") == 0 ? "" : state;
}

std::unique_ptr<ScopedMount> ScopedMount::tmpfs(const std::string& dir, long bytes, std::string* why)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        *why = std::string("mount tmpfs: ") + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<ScopedMount>(new ScopedMount(dir));
}

std::unique_ptr<ScopedMount> ScopedMount::readOnly(const std::string& dir, std::string* why)
{
    // The bind makes the folder a mount point of its own, so the remount turns only this view
    // read-only, not the whole filesystem.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        *why = std::string("bind mount: ") + std::strerror(errno);
        return nullptr;
    }
    // Owned before the remount, so a failure there detaches the bind too.
    std::unique_ptr<ScopedMount> mounted(new ScopedMount(dir));
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        *why = std::string("read-only remount: ") + std::strerror(errno);
        return nullptr;
    }
    return mounted;
}

// A lazy detach works even while files under the folder are still open.
ScopedMount::~ScopedMount()
{
    ::umount2(dir.c_str(), MNT_DETACH);
}
