// Runs the tests' own servers (the test camera, the RTSP shape server) as child processes:
// each prints "READY <port>" once it listens, exits with code 3 when its port is taken, and
// exits when its standard input closes, so none outlives the test that started it.
#ifndef VDZ_TESTS_SERVER_PROCESS_H
#define VDZ_TESTS_SERVER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

struct ServerProcess {
    pid_t pid = -1;
    int stdinFd = -1;  // write end of the server's stdin
    int port = 0;
};

// Starts args[0] with args, its stderr going to stderrFd, and waits up to 10 s for its
// READY line. Returns the process with its port; with port 0 and no process if it could
// not bind its port (so the caller may try again). Throws std::runtime_error otherwise,
// with the end of its stderr; no process is left behind then.
ServerProcess start_server_process(const std::vector<std::string>& args, int stderrFd);

// Kills (SIGCONT first, so a stopped one dies too) and reaps the process, closes its stdin.
void stop_server_process(ServerProcess& process);

// A memory file for a child's stderr; throws on failure.
int make_stderr_file(const char* name);
// What was written to such a file so far.
std::string stderr_file_text(int fd);

// Runs a command to its end; returns its stdout. Throws std::runtime_error if it cannot run
// or does not exit with 0, with its stderr.
std::string run_command(const std::vector<std::string>& args);

#endif
