// vdz-record under systemd, as systemd sees it: the notifications of Type=notify (ready,
// watchdog, reloading, stopping) on $NOTIFY_SOCKET, and lines for the journal.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <gtest/gtest.h>

#include "recorder_fixture.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;

class Systemd : public RecorderFixture {};

// The datagram socket systemd listens on.
class NotifySocket {
public:
    // Must be constructed before the recorder starts, since a datagram sent to a path with no
    // socket bound to it fails. Once bound, the kernel queues messages until wait_for reads them.
    explicit NotifySocket(const std::string& path) : path(path)
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path has to fit sun_path with its terminating null; snprintf would cut a longer one,
        // and the bound name would differ from the one in NOTIFY_SOCKET.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    }
    ~NotifySocket() { ::close(fd); }

    // The next message that contains text, waiting up to timeout; empty if none comes.
    std::string wait_for(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Slices of 100 ms let the deadline be rechecked; a timeout (0) and an error (-1) both
            // just go round again.
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            // One recv takes one whole datagram, so two notifications are not run together.
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                const std::string message(buffer, static_cast<size_t>(n));
                // Messages without text are consumed too and stay only in this list, so callers
                // must wait in the order of sending: a wait for RELOADING=1 swallows the
                // WATCHDOG=1 pings before it.
                received.push_back(message);
                if (message.find(text) != std::string::npos) {
                    return message;
                }
            }
        }
        return {};
    }
    std::string all() const
    {
        std::string out;
        for (const std::string& m : received) {
            // Brackets show where a message ends, as one can hold several lines.
            out += "[" + m + "] ";
        }
        return out;
    }

private:
    std::string path;
    int fd = -1;
    std::vector<std::string> received;
};

TEST_F(Systemd, NotifiesReadyWatchdogReloadingAndStopping)
{
    TestCamera camera;
    NotifySocket systemd(dir.file("notify"));
    write("cams.yaml", "cameras:\n  - {id: cam, input: '" + camera.url() + "', prefix: '" + dir.file("cam") +
                           "', segment: 1}\n");
    // env sets both variables and then becomes the recorder by exec, keeping the process id.
    // WATCHDOG_USEC is in microseconds: 1000000 is one second.
    auto recorder = std::make_unique<HostProcess>(std::vector<std::string>{
        "/usr/bin/env", "NOTIFY_SOCKET=" + dir.file("notify"), "WATCHDOG_USEC=1000000", VDZ_RECORD_BINARY,
        "--config", dir.file("cams.yaml")});
    const std::string ready = systemd.wait_for("READY=1", 10s);
    EXPECT_EQ(ready, "READY=1\nSTATUS=recording 1 camera") << systemd.all() << context(*recorder);
    // Half the watchdog's second: two pings well within 3 s.
    EXPECT_FALSE(systemd.wait_for("WATCHDOG=1", 3s).empty()) << systemd.all();
    EXPECT_FALSE(systemd.wait_for("WATCHDOG=1", 3s).empty()) << systemd.all();

    recorder->signal(SIGHUP);
    EXPECT_EQ(systemd.wait_for("RELOADING=1", 5s), "RELOADING=1") << systemd.all();
    // The first READY=1 was already taken above, so this one must come from the reload.
    EXPECT_EQ(systemd.wait_for("READY=1", 5s), "READY=1\nSTATUS=recording 1 camera (reloaded)") << systemd.all();
    recorder->signal(SIGTERM);
    EXPECT_EQ(systemd.wait_for("STOPPING=1", 5s), "STOPPING=1\nSTATUS=SIGTERM") << systemd.all();
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

// journald stamps lines itself and reads a leading <N> as their priority.
TEST_F(Systemd, LinesForTheJournalHaveAPriorityInsteadOfATime)
{
    // $$ stays the outer shell's pid inside $(...), where stdout is a pipe, so stat reads the
    // device and inode of the real stdout. exec keeps that stdout, so JOURNAL_STREAM matches it.
    // After -c, the binary is $0 and the options are $@.
    auto recorder = std::make_unique<HostProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\" \"$@\"", VDZ_RECORD_BINARY,
        "--id", "cam", "--input", "rtsp://127.0.0.1:1/none", "--prefix", dir.file("cam"), "--no-restart"});
    ASSERT_EQ(recorder->wait(20s), 1) << context(*recorder);
    const std::vector<OutputLine> lines = recorder->lines();
    ASSERT_GE(lines.size(), 3u) << context(*recorder);
    // The process has exited, so a wait of 0 ms is enough. rfind(prefix, 0) == 0 tests for a
    // prefix; <6> is syslog's info level and <4> its warning.
    EXPECT_GE(recorder->waitForLine(
                  [](const std::string& t) { return t.rfind("<6>cam start rtsp://127.0.0.1:1/none into ", 0) == 0; }, 0ms),
              0)
        << context(*recorder);
    EXPECT_GE(recorder->waitForLine([](const std::string& t) { return t.rfind("<6>cam end after ", 0) == 0; }, 0ms), 0)
        << context(*recorder);
    EXPECT_GE(recorder->waitForLine([](const std::string& t) { return t.rfind("<4>- gave-up ", 0) == 0; }, 0ms), 0)
        << context(*recorder);
}

// Started with the usual umask 022, the command still leaves its recordings to its own user
// and group: files 0640, folders 0750.
TEST_F(Systemd, RecordingsAreForTheCommandsUserAndGroupOnly)
{
    TestCamera camera;
    // With umask 022 alone, files requested as 0666 would be 0644 and folders requested as 0777
    // would be 0755, so the modes below need the command's own restriction.
    auto recorder = std::make_unique<HostProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "umask 022; exec \"$0\" \"$@\"", VDZ_RECORD_BINARY, "--id", "cam", "--input", camera.url(),
        "--prefix", dir.file("new/cam"), "--segment", "1"});
    ASSERT_TRUE(wait_for_files(*recorder, {"cam"}, 1, 30s)) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(20s), 0) << context(*recorder);
    struct stat folder {};
    ASSERT_EQ(::stat(dir.file("new").c_str(), &folder), 0);
    // 07777 drops the file type from st_mode but keeps setuid, setgid and sticky, which must be
    // clear as well.
    EXPECT_EQ(folder.st_mode & 07777, 0750u);
    for (const std::string& path : files_of(recorder->lines(), "cam")) {
        struct stat file {};
        ASSERT_EQ(::stat(path.c_str(), &file), 0) << path;
        EXPECT_EQ(file.st_mode & 07777, 0640u) << path;
    }
}

}  // namespace
