"""The test camera (tests/camera/test_camera) as the one source every tool records from: one
or more camera processes, so that no camera thread limits how many recordings are measured."""
import math
import subprocess


class _CameraProcess:
    """720p, 25 fps, 1-s GOP, about 2 Mbit/s, frame-number marker, one shared pipeline per
    path: every client of a path gets the same frames, as from a real camera."""

    def __init__(self, binary, paths, audio=None):
        sound = ["--audio-codec", audio] if audio else []
        self.process = subprocess.Popen(
            [binary, "--port", "0", "--fps", "25", "--gop", "25", "--width", "1280",
             "--height", "720", "--bitrate", "2000", "--shared", "--marker",
             "--paths", str(paths), "--exit-with-stdin"] + sound,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "READY":
            self.close()
            raise RuntimeError("test camera did not start")
        self.port = int(line[1])

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()  # --exit-with-stdin
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Cameras:
    """ceil(largest N / per_process) camera processes with `paths` paths among them (at least
    one each). Recording i reads process i % K, path (i // K) % paths_each: the recordings
    spread evenly over processes and paths at every N, and up to N = paths each has a path
    of its own.

    A path's pipeline encodes once (about 0.19 cores, its busiest thread) and sends each
    client's packets from a second thread, which costs about 0.0014 cores per client; the
    encoder is the busiest thread as long as a path has fewer than about 130 clients."""

    def __init__(self, binary, largest_count, per_process, paths, audio=None):
        self.audio = audio
        count = max(1, math.ceil(largest_count / per_process))
        self.paths_each = max(1, math.ceil(paths / count))
        self.processes = []
        try:
            for _ in range(count):
                self.processes.append(_CameraProcess(binary, self.paths_each, audio))
        except Exception:
            self.close()
            raise

    @property
    def pids(self):
        return [c.process.pid for c in self.processes]

    def url(self, recording):
        k = len(self.processes)
        return (f"rtsp://127.0.0.1:{self.processes[recording % k].port}"
                f"/cam{(recording // k) % self.paths_each}")

    def describe(self):
        sound = f", sound in {self.audio}" if self.audio else ""
        return f"{len(self.processes)} camera process(es) of {self.paths_each} path(s) each{sound}"

    def close(self):
        for c in self.processes:
            c.close()
