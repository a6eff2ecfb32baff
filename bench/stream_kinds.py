#!/usr/bin/env python3
"""Records every kind of stream the test camera serves with this library (bench_host) and
with the FFmpeg CLI's segment muxer, both at once from the same camera, and prints per kind
and tool: frames recorded of frames sent, and files that decode cleanly.

The camera is not shared: each client gets its own pipeline whose frame numbers start at 0,
so "sent" is the frames the camera drew for that client up to the last one recorded (last
marker + 1), and "recorded" the distinct frames decoded from the files (check_recording).
The "JoinedLive" kinds are the exception: one shared pipeline, running for a while before
both tools join it mid-GOP, as they would a real camera; "sent" counts from the first frame
either tool recorded, and the first frame column shows where each began.
A file is clean when `ffmpeg -v error -i FILE -f null -` prints nothing and succeeds.
bench/stream_kinds builds the programs and calls this.
"""
import argparse
import datetime
import os
import shutil
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import recorders  # noqa: E402
from harness.file_checks import _parse  # noqa: E402

# The rows of tests/stream_kinds_test.cpp; the CLI gets UDP where the camera refuses TCP.
KINDS = [
    ("H264Baseline", []),
    ("H264BFrames", ["--bframes", "2"]),
    ("H265BFrames", ["--codec", "h265", "--bframes", "2"]),
    ("InBandParameterSetsOnlyAndSlices", ["--sdp-parameter-sets", "omit", "--slices", "4"]),
    ("GarbageSdpParameterSets", ["--sdp-parameter-sets", "garbage"]),
    ("H265GarbageSdpParameterSets", ["--codec", "h265", "--sdp-parameter-sets", "garbage"]),
    ("TimestampWrap", ["--wrap-after", "2"]),
    ("TimestampJumps", ["--jump-after", "1.6", "--jump-back", "1.5", "--jump-forward", "5"]),
    ("ResolutionChange", ["--resize-width", "160", "--resize-height", "120", "--resize-after", "2"]),
    ("ResolutionChangeWithSlicesBFramesAndInBandParameterSets",
     ["--resize-width", "160", "--resize-height", "120", "--resize-after", "2", "--slices", "4",
      "--bframes", "2", "--sdp-parameter-sets", "omit"]),
    ("AudioBesideVideo", ["--audio"]),
    ("OneFrameASecond", ["--fps", "1", "--gop", "2"]),
    ("Uhd20Mbits", ["--width", "3840", "--height", "2160", "--bitrate", "20000", "--fps", "10"]),
    ("UdpOnly461", ["--refuse-tcp", "461"]),
    ("UdpOnly400", ["--refuse-tcp", "400"]),
    ("H264BFramesJoinedLive", ["--shared", "--bframes", "2"]),
    ("H265BFramesJoinedLive", ["--shared", "--codec", "h265", "--bframes", "2"]),
]

# How long a shared camera's pipeline runs before the tools join it: mid-GOP.
JOIN_AFTER_SECONDS = 3.3


class KindCamera:
    """One test camera of one kind, one path, a pipeline per client."""
    paths = 1

    def __init__(self, binary, kind_args):
        self.process = subprocess.Popen(
            [binary, "--port", "0", "--marker", "--exit-with-stdin", *kind_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "READY":
            self.close()
            raise RuntimeError(f"test camera did not start with {kind_args}")
        self.port = int(line[1])

    def url_base(self):
        return f"rtsp://127.0.0.1:{self.port}/cam"

    def url(self, recording):
        return self.url_base() + str(recording % self.paths)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def frames_of(check_recording, files):
    """(distinct frames recorded, frames sent up to the last recorded, first frame number)."""
    if not files:
        return 0, 0, None
    out = subprocess.run([check_recording, *files], capture_output=True, text=True, check=False)
    segments, cuts = _parse(out.stdout)
    readable = [s for s in segments if s]
    marked = [s for s in readable if s["first"] >= 0]
    firsts = [int(s["first"]) for s in marked]
    lasts = [int(s["last"]) for s in marked]
    if not lasts:
        return 0, 0, None
    recorded = sum(int(s["frames"]) - int(s["invalid"]) - int(s["repeated_inside"]) for s in readable)
    recorded -= sum(c["repeated"] for c in cuts)
    return recorded, max(lasts) + 1, firsts[0]


class Watcher:
    """A client that keeps a shared camera's pipeline running before the tools join it."""

    def __init__(self, url):
        self.process = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport", "tcp", "-i", url, "-c", "copy",
             "-f", "null", "-"], stdin=subprocess.DEVNULL)

    def close(self):
        self.process.terminate()
        self.process.wait()


def decodes_cleanly(path):
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                         capture_output=True, text=True, check=False)
    return out.returncode == 0 and not out.stderr.strip()


def run_kind(args, name, kind_args):
    out_dir = os.path.join(args.work_dir, name)
    shutil.rmtree(out_dir, ignore_errors=True)
    camera = KindCamera(args.camera, kind_args)
    watcher = None
    try:
        if "--shared" in kind_args:
            watcher = Watcher(camera.url(0))
            time.sleep(JOIN_AFTER_SECONDS)
        transport = "udp" if "--refuse-tcp" in kind_args else "tcp"
        tools = {
            "ours": lambda: recorders.Ours(args.bench_host, 1, camera, args.segment,
                                           os.path.join(out_dir, "ours")),
            "ffmpeg": lambda: recorders.FfmpegCli(1, camera, args.segment,
                                                  os.path.join(out_dir, "ffmpeg"), transport),
        }
        started = {}
        threads = [threading.Thread(target=lambda k=k, make=make: started.__setitem__(k, make()))
                   for k, make in tools.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(args.seconds)
        threads = [threading.Thread(target=r.stop, args=(30,)) for r in started.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        if watcher:
            watcher.close()
        camera.close()
    row = {"kind": name, "args": kind_args, "transport": transport}
    for key, recorder in started.items():
        files = recorder.recordings()[0]
        recorded, sent, first = frames_of(args.check_recording, files)
        row[key] = {"recorded": recorded, "sent": sent, "first": first, "files": len(files),
                    "clean": sum(decodes_cleanly(f) for f in files), "problems": recorder.problems}
    firsts = [row[key]["first"] for key in started if row[key]["first"] is not None]
    if "--shared" in kind_args and firsts:
        for key in started:
            row[key]["sent"] = max(0, row[key]["sent"] - min(firsts))
    return row


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bench-host", required=True)
    p.add_argument("--check-recording", required=True)
    p.add_argument("--camera", required=True)
    p.add_argument("--work-dir", required=True)
    p.add_argument("--seconds", type=float, default=12)
    p.add_argument("--segment", type=int, default=4)
    p.add_argument("--parallel", type=int, default=4, help="kinds recorded at a time")
    p.add_argument("--kinds", help="comma-separated subset of the kinds")
    a = p.parse_args()
    kinds = [k for k in KINDS if not a.kinds or k[0] in a.kinds.split(",")]
    os.makedirs(a.work_dir, exist_ok=True)
    print(f"# {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores, "
          f"{a.seconds:g} s per kind, {a.segment}-s segments, {a.parallel} kinds at a time")
    with ThreadPoolExecutor(max_workers=a.parallel) as pool:
        rows = list(pool.map(lambda k: run_kind(a, *k), kinds))
    print(f"# load average at the end {os.getloadavg()[0]:.1f}")
    print("kind | ours frames recorded/sent | ours files clean/total | "
          "FFmpeg CLI frames recorded/sent | FFmpeg CLI files clean/total | first frame ours/CLI")
    for r in rows:
        o, f = r["ours"], r["ffmpeg"]
        print(f"{r['kind']} | {o['recorded']}/{o['sent']} | {o['clean']}/{o['files']} | "
              f"{f['recorded']}/{f['sent']} | {f['clean']}/{f['files']} | {o['first']}/{f['first']}")
        for key in ("ours", "ffmpeg"):
            for problem in r[key]["problems"]:
                print(f"#   {r['kind']} {key}: {problem}")


if __name__ == "__main__":
    main()
