"""The test camera (tests/camera/test_camera) as the one source every tool records from."""
import subprocess


class Camera:
    """720p, 25 fps, 1-s GOP, about 2 Mbit/s, frame-number marker, one shared pipeline per
    path: every client of a path gets the same frames, as from a real camera."""

    def __init__(self, binary, paths):
        self.paths = paths
        self.process = subprocess.Popen(
            [binary, "--port", "0", "--fps", "25", "--gop", "25", "--width", "1280",
             "--height", "720", "--bitrate", "2000", "--shared", "--marker",
             "--paths", str(paths), "--exit-with-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "READY":
            self.close()
            raise RuntimeError("test camera did not start")
        self.port = int(line[1])

    @property
    def pid(self):
        return self.process.pid

    def url_base(self):
        """Recording i reads url_base() + str(i % paths)."""
        return f"rtsp://127.0.0.1:{self.port}/cam"

    def url(self, recording):
        return self.url_base() + str(recording % self.paths)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()  # --exit-with-stdin
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
