#!/usr/bin/env python3
"""Where the library's steady-state CPU goes beyond the floor. bench/profile builds the
programs and calls this.

In alternating rounds, for each N, it measures (same accounting as bench.py):
  floor                  bare read loop (read_loop)
  floor + wake/packet    the floor handing every packet to a second thread that frees it,
                         waking it for each packet (handoff_probe --wake per-packet)
  floor + wake/keyframe  the same hand-off, waking it once per keyframe (batches)
  vodevidedazod          N recordings of the library (bench_host)
and prints CPU microseconds per packet and the ratio to the floor. Then, at the smallest N,
it counts system calls (strace -c -f) and context switches (perf stat, when perf works) per
packet for the library and the floor.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import process_stats, recorders  # noqa: E402
from harness.camera import Cameras  # noqa: E402

FPS = 25  # the camera's; video only, so one packet per frame


def variants(args):
    return {
        "floor": lambda n, cam, out: recorders.ReadLoop(args.read_loop, n, cam, args.segment, out),
        "floor + wake/packet": lambda n, cam, out: recorders.ReadLoop(
            args.handoff_probe, n, cam, args.segment, out, ["--wake", "per-packet"]),
        "floor + wake/keyframe": lambda n, cam, out: recorders.ReadLoop(
            args.handoff_probe, n, cam, args.segment, out, ["--wake", "per-keyframe"]),
        "vodevidedazod": lambda n, cam, out: recorders.Ours(args.bench_host, n, cam, args.segment, out),
    }


def started(make, n, camera, out_dir, settle):
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    recorder = make(n, camera, out_dir)
    if not recorder.wait_delivering(timeout=60 + 0.5 * n):
        alive = recorder.alive()
        recorder.stop(timeout=30)
        raise RuntimeError(f"{n} recordings did not all deliver (process alive: {alive}); "
                           f"see {out_dir}/stderr.log")
    time.sleep(settle)
    return recorder


def cpu_per_packet(make, n, camera, out_dir, args):
    recorder = started(make, n, camera, out_dir, args.settle)
    pid = recorder.pids()[0]
    before, t0 = process_stats.cpu_seconds(pid), time.monotonic()
    time.sleep(args.window)
    after, t1 = process_stats.cpu_seconds(pid), time.monotonic()
    recorder.stop(timeout=30)
    shutil.rmtree(out_dir, ignore_errors=True)
    return (after - before) / (n * FPS * (t1 - t0)) * 1e6


def syscalls_per_packet(make, n, camera, out_dir, args):
    """{syscall: calls per packet}, plus "context switches" when perf can count them (in a
    window of its own: strace's stops would count as switches)."""
    recorder = started(make, n, camera, out_dir, args.settle)
    pid = recorder.pids()[0]
    trace = os.path.join(out_dir, "strace.txt")
    strace = subprocess.Popen(["strace", "-c", "-f", "-o", trace, "-p", str(pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(1)  # strace attaches thread by thread
    t0 = time.monotonic()
    time.sleep(args.window)
    traced = time.monotonic() - t0 + 1
    strace.send_signal(signal.SIGINT)
    strace.wait()
    per_packet = {}
    with open(trace) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                per_packet[fields[-1]] = int(fields[3]) / (n * FPS * traced)
    if shutil.which("perf"):
        t0 = time.monotonic()
        perf = subprocess.run(["perf", "stat", "-x,", "-e", "context-switches", "-p", str(pid),
                               "--", "sleep", str(args.window)], capture_output=True, text=True)
        match = re.search(r"^(\d+),,context-switches", perf.stderr, re.M)
        if match:
            per_packet["context switches"] = int(match.group(1)) / (n * FPS * (time.monotonic() - t0))
    recorder.stop(timeout=30)
    shutil.rmtree(out_dir, ignore_errors=True)
    return per_packet


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--counts", default="8,128")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--window", type=float, default=20)
    p.add_argument("--settle", type=float, default=4)
    p.add_argument("--segment", type=int, default=10)
    p.add_argument("--paths", type=int, default=8, help="camera paths in all (default 8)")
    p.add_argument("--recordings-per-camera", type=int, default=64,
                   help="one camera process per this many recordings of the largest N (default 64)")
    for name in ("bench-host", "read-loop", "handoff-probe", "camera", "work-dir"):
        p.add_argument(f"--{name}", required=True)
    args = p.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    kinds = variants(args)
    names = list(kinds)

    camera = Cameras(args.camera, max(counts), args.recordings_per_camera, args.paths)
    cpu = {}
    syscalls = {}
    try:
        for r in range(args.rounds):
            for k, n in enumerate(counts):
                shift = (r + k) % len(names)
                for name in names[shift:] + names[:shift]:
                    out = os.path.join(args.work_dir, "profile", f"{n}")
                    us = cpu_per_packet(kinds[name], n, camera, out, args)
                    cpu.setdefault((n, name), []).append(us)
                    print(f"round {r + 1} N={n:<3} {name:<22} {us:7.1f} µs CPU per packet", flush=True)
        # At the smallest N only: strace's stops distort a process of hundreds of threads.
        for n in counts[:1]:
            for name in ("floor", "vodevidedazod"):
                out = os.path.join(args.work_dir, "profile", f"{n}")
                syscalls[(n, name)] = syscalls_per_packet(kinds[name], n, camera, out, args)
    finally:
        camera.close()

    print("\n| N | variant | CPU µs / packet | × floor |\n|---:|---|---:|---:|")
    for n in counts:
        floor = sum(cpu[(n, "floor")]) / len(cpu[(n, "floor")])
        for name in names:
            values = cpu[(n, name)]
            mean = sum(values) / len(values)
            print(f"| {n} | {name} | {mean:.1f} ({min(values):.1f}–{max(values):.1f}) | {mean / floor:.2f} |")
    interesting = ["futex", "poll", "recvfrom", "read", "write", "lseek", "openat", "context switches"]
    print("\n| N | per packet | " + " | ".join(interesting) + " |\n|---:|---|" + "---:|" * len(interesting))
    for (n, name), calls in syscalls.items():
        print(f"| {n} | {name} | " + " | ".join(f"{calls.get(c, 0):.2f}" for c in interesting) + " |")


if __name__ == "__main__":
    main()
