"""The recorders under test, all driven alike: start N recordings of the camera, wait until
every one delivers, stop them, and say how long each took to finish and which files it left.

  Ours      N recordings of the library in one bench_host process (its camera reader, or
            libavformat's, on shared threads or one each)
  FfmpegCli one `ffmpeg ... -f segment` process per camera, as users run it
  GstLaunch one `gst-launch-1.0 -e rtspsrc ... ! splitmuxsink` process per camera
  ReadLoop  the floor: N bare libavformat read loops in one process
"""
import glob
import os
import select
import signal
import subprocess
import threading
import time


# Recordings start one by one, in every tool alike: a burst of connections overflows the
# camera's accept backlog, and the refused ones come back only after TCP's retry delays.
START_INTERVAL = 0.02


def _non_empty_file_in(directory):
    for path in glob.glob(os.path.join(directory, "*.mp4")):
        try:
            if os.path.getsize(path) > 0:
                return True
        except OSError:
            pass
    return False


def _wait_for(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class Recorder:
    """Base of the four: files go to out_dir/rec<i>/, one folder per recording."""
    name = ""
    writes_files = True

    def __init__(self, count, camera, segment, out_dir):
        self.count, self.camera, self.segment, self.out_dir = count, camera, segment, out_dir
        self.problems = []
        for i in range(count):
            os.makedirs(self.recording_dir(i), exist_ok=True)

    def recording_dir(self, i):
        return os.path.join(self.out_dir, f"rec{i}")

    def pids(self):
        raise NotImplementedError

    def alive(self):
        raise NotImplementedError

    def delivering(self):
        """True once every recording writes (or, for the floor, reads)."""
        return all(_non_empty_file_in(self.recording_dir(i)) for i in range(self.count))

    def wait_delivering(self, timeout):
        return _wait_for(lambda: self.delivering() or not self.alive(), timeout) and self.alive()

    def stop(self, timeout):
        """Stops every recording at once. Returns the stop-to-finished latency of each in ms
        (None for one that did not finish), and the ms from the first stop to the last
        recording finished (None when some did not finish, or nothing finishes: the floor)."""
        raise NotImplementedError

    def recordings(self):
        """Every recording's files, in recording order."""
        return [sorted(glob.glob(os.path.join(self.recording_dir(i), "*.mp4")))
                for i in range(self.count)]


class _HostProcess(Recorder):
    """One process holding all N recordings, talking the bench programs' line protocol."""

    def _write_urls(self):
        """The file that tells the program which URL recording i reads (--urls)."""
        path = os.path.join(self.out_dir, "urls.txt")
        with open(path, "w") as f:
            f.writelines(self.camera.url(i) + "\n" for i in range(self.count))
        return path

    def _launch(self, argv):
        self.lines = []
        self.condition = threading.Condition()
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(os.path.join(self.out_dir, "stderr.log"), "w"),
                                        text=True, bufsize=1)
        self.stdout_log = open(os.path.join(self.out_dir, "stdout.log"), "w")
        threading.Thread(target=self._read_lines, daemon=True).start()

    def _read_lines(self):
        # Kept beside stderr.log: the library's own lines say why a recording ended early.
        for line in self.process.stdout:
            self.stdout_log.write(line)
            with self.condition:
                self.lines.append(line.split())
                self.condition.notify_all()
        self.stdout_log.close()
        with self.condition:
            self.lines.append(["EOF"])
            self.condition.notify_all()

    def _lines_of(self, kind):
        with self.condition:
            return [line for line in self.lines if line and line[0] == kind]

    def _wait_line(self, kind, timeout):
        deadline = time.monotonic() + timeout
        with self.condition:
            while not any(line[0] in (kind, "EOF") for line in self.lines if line):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self.condition.wait(remaining)
            return any(line[0] == kind for line in self.lines if line)

    def pids(self):
        return [self.process.pid]

    def alive(self):
        return self.process.poll() is None

    def _send_stop(self, timeout):
        started = time.monotonic()
        try:
            self.process.stdin.write("stop\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass
        done = self._wait_line("DONE", timeout)
        if not done:
            self.problems.append(f"did not finish within {timeout} s of the stop")
            self.process.kill()
        self.process.wait()
        return done, (time.monotonic() - started) * 1000

    def _done_ms(self):
        """The figure on the DONE line, when the program gives one and it is not -1."""
        for line in self._lines_of("DONE"):
            if len(line) > 1 and float(line[1]) >= 0:
                return float(line[1])
        return None


class Ours(_HostProcess):
    name = "vodevidedazod"

    def __init__(self, binary, count, camera, segment, out_dir, extra_args=(), audio=False):
        super().__init__(count, camera, segment, out_dir)
        self._launch([binary, *extra_args, "--urls", self._write_urls(), "--segment", str(segment),
                      "--out", out_dir, "--audio", "1" if audio else "0"])

    def stop(self, timeout):
        done, _ = self._send_stop(timeout)
        latencies = [None] * self.count
        for _, i, ms in self._lines_of("END"):
            i, ms = int(i), float(ms)
            if ms < 0:
                self.problems.append(f"recording {i} ended before it was stopped")
            else:
                latencies[i] = ms
        # bench_host's own clock: its first stop_save_mp4 call to the last "end" report.
        all_done = done and all(ms is not None for ms in latencies)
        return latencies, self._done_ms() if all_done else None

    def recordings(self):
        # In the order the library reported them, which is the order they were written.
        files = [[] for _ in range(self.count)]
        for _, i, path in self._lines_of("FILE"):
            files[int(i)].append(path)
        return files


class ReadLoop(_HostProcess):
    name = "bare read loop"
    writes_files = False

    def __init__(self, binary, count, camera, segment, out_dir, extra_args=()):
        super().__init__(count, camera, segment, out_dir)
        self._launch([binary, *extra_args, "--urls", self._write_urls()])

    def delivering(self):
        return len({line[1] for line in self._lines_of("READING")}) == self.count

    def stop(self, timeout):
        self._send_stop(timeout)
        for _, i, packets in self._lines_of("PACKETS"):
            if int(packets) <= 0:
                self.problems.append(f"read loop {i} read nothing")
        return [None] * self.count, None  # the floor has nothing to finish

    def recordings(self):
        return []


class _ProcessPerCamera(Recorder):
    """One process per recording, stopped by SIGINT, as the peers are run by their users."""

    def _launch_all(self, argv_of):
        self.processes = []
        for i in range(self.count):
            log = open(os.path.join(self.recording_dir(i), "log.txt"), "w")
            self.processes.append(subprocess.Popen(argv_of(i), stdin=subprocess.DEVNULL,
                                                   stdout=log, stderr=log))
            time.sleep(START_INTERVAL)

    def pids(self):
        return [p.pid for p in self.processes if p.poll() is None]

    def alive(self):
        return all(p.poll() is None for p in self.processes)

    def stop(self, timeout):
        # pidfds tell the moment each process exits without reaping it first.
        fds = {os.pidfd_open(p.pid): i for i, p in enumerate(self.processes) if p.poll() is None}
        poller = select.poll()
        for fd in fds:
            poller.register(fd, select.POLLIN)
        sent = [None] * self.count
        for i, p in enumerate(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                sent[i] = time.monotonic()
            else:
                self.problems.append(f"recording {i} ended before it was stopped")
        latencies = [None] * self.count
        deadline = time.monotonic() + timeout
        while fds and time.monotonic() < deadline:
            for fd, _ in poller.poll(100):
                i = fds.pop(fd)
                latencies[i] = (time.monotonic() - sent[i]) * 1000
                poller.unregister(fd)
                os.close(fd)
        for fd, i in fds.items():
            self.problems.append(f"recording {i} did not exit within {timeout} s of SIGINT")
            self.processes[i].kill()
            os.close(fd)
        for p in self.processes:
            p.wait()
        finished = [sent[i] + ms / 1000 for i, ms in enumerate(latencies) if ms is not None]
        all_ms = None
        if finished and len(finished) == self.count:
            all_ms = (max(finished) - min(s for s in sent if s is not None)) * 1000
        return latencies, all_ms


class FfmpegCli(_ProcessPerCamera):
    name = "ffmpeg CLI"

    def __init__(self, count, camera, segment, out_dir, transport="tcp"):
        super().__init__(count, camera, segment, out_dir)
        # Progress lines off (-nostats): they cost the CLI CPU that a service would not spend.
        self._launch_all(lambda i: [
            "ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "warning",
            "-rtsp_transport", transport, "-allowed_media_types", "video", "-i", camera.url(i),
            "-c", "copy", "-f", "segment", "-segment_time", str(segment),
            "-reset_timestamps", "1", "-strftime", "1", "-segment_format", "mp4",
            "-segment_format_options", "movflags=+faststart",
            os.path.join(self.recording_dir(i), "seg_%Y%m%d_%H%M%S.mp4")])


class GstLaunch(_ProcessPerCamera):
    name = "gst-launch"

    def __init__(self, count, camera, segment, out_dir):
        super().__init__(count, camera, segment, out_dir)
        self._launch_all(lambda i: [
            "gst-launch-1.0", "-q", "-e",
            "rtspsrc", f"location={camera.url(i)}", "protocols=tcp",
            "!", "rtph264depay", "!", "h264parse",
            "!", "splitmuxsink", "muxer=mp4mux", f"max-size-time={segment * 1_000_000_000}",
            f"location={os.path.join(self.recording_dir(i), 'seg_%05d.mp4')}"])
