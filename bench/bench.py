#!/usr/bin/env python3
"""Records the test camera with this library, the FFmpeg CLI and gst-launch, N recordings
at a time, next to a bare libavformat read loop (the floor), and prints what each costs per
recording and what its files hold. bench/run builds the programs and calls this; see
BENCHMARKS.md for what the figures mean.

Each (round, N) measures every tool in turn, in an order that rotates from one to the next,
so that drift of the machine's load falls on all tools alike. A measurement: start N
recordings, wait until every one delivers, let start-up settle, then take the processes'
own CPU accounting (utime + stime) over a steady window, and their memory and threads;
then stop them all, time how long each takes to finish, and read every file back.
"""
import argparse
import json
import os
import resource
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import process_stats, recorders, report, sync_trace  # noqa: E402
from harness.camera import Cameras  # noqa: E402
from harness.file_checks import check_recordings  # noqa: E402

TOOLS = [report.OURS, report.OURS_LAVF, report.FLOOR, report.FFMPEG, report.GST]
# Measured when asked for (--tools): the other way of threading our reader, and its bare loop.
OPTIONAL_TOOLS = [report.OURS_SHARED, report.OWN_LOOP]
PEERS = [report.FFMPEG, report.GST]
# Rough resident size of the largest peer process, and a generous one of a recording in the
# one process of ours or the floor, to keep N within the machine's memory.
PEER_PROCESS_BYTES = 80 * 1024 * 1024
IN_PROCESS_RECORDING_BYTES = 16 * 1024 * 1024


def parse_arguments():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true",
                   help="smoke run: N=2, short windows, one round (figures mean little)")
    p.add_argument("--counts", help="recordings at a time, comma-separated (default 1,8,32,128,256,512)")
    p.add_argument("--peers-up-to", type=int, default=128,
                   help="largest N for the peers, one process per camera (default 128)")
    p.add_argument("--recordings-per-camera", type=int, default=64,
                   help="one camera process per this many recordings of the largest N (default 64)")
    p.add_argument("--rounds", type=int, help="rounds over all tools and counts (default 2)")
    p.add_argument("--window", type=float, help="steady window in seconds (default 30)")
    p.add_argument("--settle", type=float, help="seconds after start-up before the window (default 4)")
    p.add_argument("--segment", type=int, help="segment length in seconds (default 10)")
    p.add_argument("--paths", type=int, default=8,
                   help="camera paths in all, spread over the camera processes (default 8)")
    p.add_argument("--check-rounds", type=int,
                   help="rounds whose files are decoded and checked (default 1: the first)")
    p.add_argument("--tools", default=",".join(TOOLS), help="subset of: " + ", ".join(TOOLS + OPTIONAL_TOOLS))
    p.add_argument("--audio", choices=["aac", "opus", "pcma", "pcmu"],
                   help="the camera sends sound in this codec, and ours records it, the floor reads it "
                        "(default: video only)")
    p.add_argument("--workers", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)),
                   help="parallel file checks")
    p.add_argument("--bench-host", required=True)
    p.add_argument("--read-loop", required=True)
    p.add_argument("--own-read-loop", help="bench/own_read_loop, for the tool 'own read loop'")
    p.add_argument("--check-recording", required=True)
    p.add_argument("--camera", required=True)
    p.add_argument("--work-dir", required=True, help="recordings and results.json go here")
    p.add_argument("--keep-files", action="store_true")
    a = p.parse_args()
    quick = a.quick
    a.counts = [int(c) for c in (a.counts or ("2" if quick else "1,8,32,128,256,512")).split(",")]
    a.rounds = a.rounds or (1 if quick else 2)
    a.window = a.window or (5 if quick else 30)
    a.settle = a.settle if a.settle is not None else (1 if quick else 4)
    a.segment = a.segment or (2 if quick else 10)
    a.check_rounds = a.check_rounds if a.check_rounds is not None else (a.rounds if quick else 1)
    a.tools = [t.strip() for t in a.tools.split(",")]
    unknown = set(a.tools) - set(TOOLS + OPTIONAL_TOOLS)
    if unknown:
        p.error(f"unknown tools: {', '.join(sorted(unknown))}")
    if a.recordings_per_camera < 1:
        p.error("--recordings-per-camera must be at least 1")
    return a


def make_recorder(tool, args, count, camera, out_dir):
    if tool == report.OURS:
        return recorders.Ours(args.bench_host, count, camera, args.segment, out_dir, audio=bool(args.audio))
    if tool == report.OURS_LAVF:
        return recorders.Ours(args.bench_host, count, camera, args.segment, out_dir, ["--reader", "libavformat"],
                              audio=bool(args.audio))
    if tool == report.OURS_SHARED:
        return recorders.Ours(args.bench_host, count, camera, args.segment, out_dir, ["--threads", "shared"],
                              audio=bool(args.audio))
    if tool == report.FLOOR:
        return recorders.ReadLoop(args.read_loop, count, camera, args.segment, out_dir,
                                  extra_args=("--audio", "1" if args.audio else "0"))
    if tool == report.OWN_LOOP:
        return recorders.ReadLoop(args.own_read_loop, count, camera, args.segment, out_dir)
    if tool == report.FFMPEG:
        return recorders.FfmpegCli(count, camera, args.segment, out_dir)
    return recorders.GstLaunch(count, camera, args.segment, out_dir)


def available_memory():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def tools_for(count, tools, args):
    """The tools measured at N, and why any is left out."""
    chosen, left_out = [], []
    for tool in tools:
        if tool in PEERS and count > args.peers_up_to:
            left_out.append(f"{tool} (above --peers-up-to {args.peers_up_to})")
        elif tool in PEERS and count * PEER_PROCESS_BYTES * 1.5 > available_memory():
            left_out.append(f"{tool} (not enough memory for one process per recording)")
        elif count * IN_PROCESS_RECORDING_BYTES * 1.5 > available_memory():
            left_out.append(f"{tool} (not enough memory)")
        else:
            chosen.append(tool)
    return chosen, left_out


def raise_open_file_limit():
    """512 recordings hold over 1,000 descriptors in one process: lift the soft limit, which
    the recorders inherit, to the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def measure(tool, count, args, camera, out_dir, check_files):
    """One tool, N recordings: a dict of figures, or None with the reason printed."""
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    started = time.monotonic()
    recorder = make_recorder(tool, args, count, camera, out_dir)
    result = {"tool": tool, "count": count, "problems": recorder.problems}
    if not recorder.wait_delivering(timeout=60 + 0.5 * count):
        recorder.problems.append("not every recording delivered within the start-up time")
        recorder.stop(timeout=30)
        return result
    result["startup_s"] = time.monotonic() - started
    time.sleep(args.settle)

    pids = recorder.pids()
    load = process_stats.MachineLoad()
    camera_before = process_stats.total_cpu_seconds(camera.pids)
    camera_threads_before = process_stats.thread_cpu_seconds(camera.pids)
    trace = sync_trace.SyncTrace(pids[0]) if tool == report.OURS and sync_trace.available() else None
    cpu_before = process_stats.total_cpu_seconds(pids)
    window_start = time.monotonic()
    peak = (0, 0, 0, 0)
    while time.monotonic() - window_start < args.window:
        time.sleep(min(2.5, max(0.0, args.window - (time.monotonic() - window_start))))
        if not recorder.alive():
            break
        sample = process_stats.total_memory_threads_and_files(pids)
        peak = tuple(max(a, b) for a, b in zip(peak, sample))
    if not recorder.alive():
        recorder.problems.append("a process ended during the window")
        if trace:
            trace.finish(time.monotonic() - window_start)
        recorder.stop(timeout=30)
        return result
    cpu_after = process_stats.total_cpu_seconds(pids)
    window = time.monotonic() - window_start
    if trace:
        result["syncs"] = trace.finish(window)
    camera_after = process_stats.total_cpu_seconds(camera.pids)
    camera_threads_after = process_stats.thread_cpu_seconds(camera.pids)
    result["machine"] = load.finish()
    result["window_s"] = window
    result["cpu_per_recording_minute"] = (cpu_after - cpu_before) / count / (window / 60)
    result["rss_per_recording"] = peak[0] / count
    result["pss_per_recording"] = peak[1] / count
    result["threads_per_recording"] = peak[2] / count
    result["files_open_per_recording"] = peak[3] / count
    result["camera_cores"] = (camera_after - camera_before) / window
    result["camera_busiest_thread_cores"] = process_stats.busiest_thread_cores(
        camera_threads_before, camera_threads_after, window)

    result["stop_ms"], result["stop_all_ms"] = recorder.stop(timeout=30)
    if recorder.writes_files:
        recordings = recorder.recordings()
        if any(not files for files in recordings):
            recorder.problems.append("a recording left no file")
        if check_files:
            result["files"] = check_recordings(args.check_recording, recordings, args.segment, args.workers)
    if not args.keep_files:
        shutil.rmtree(out_dir, ignore_errors=True)
    return result


def describe_machine():
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "?")
    with open("/proc/loadavg") as f:
        loadavg = " ".join(f.read().split()[:3])
    return (f"{os.cpu_count()} cores ({model}), {available_memory() // (1024 ** 3)} GiB available, "
            f"load average {loadavg} at the start")


def main():
    args = parse_arguments()
    os.makedirs(args.work_dir, exist_ok=True)
    open_file_limit = raise_open_file_limit()
    plan = {}
    for n in args.counts:
        chosen, left_out = tools_for(n, args.tools, args)
        if left_out:
            print(f"N={n}: left out " + ", ".join(left_out))
        if chosen:
            plan[n] = chosen
    counts = list(plan)
    print(f"machine: {describe_machine()}, open files up to {open_file_limit} per process")

    camera = Cameras(args.camera, max(counts, default=1), args.recordings_per_camera, args.paths, args.audio)
    print(f"plan: N={counts}, {args.rounds} round(s), tools {args.tools}, {args.window:.0f}-s windows, "
          f"{args.segment}-s segments, {camera.describe()}", flush=True)
    measurements = []
    checks = {tool: [] for tool in args.tools if tool not in (report.FLOOR, report.OWN_LOOP)}
    failed = False
    began = time.monotonic()
    try:
        for r in range(args.rounds):
            for k, n in enumerate(counts):
                tools = plan[n]
                shift = (r + k) % len(tools)
                for tool in tools[shift:] + tools[:shift]:
                    out_dir = os.path.join(args.work_dir, "recordings", f"{tool.replace(' ', '_')}_{n}")
                    m = measure(tool, n, args, camera, out_dir, check_files=r < args.check_rounds)
                    m["round"] = r
                    status = "; ".join(m["problems"]) or "ok"
                    cpu = m.get("cpu_per_recording_minute")
                    print(f"[{time.monotonic() - began:6.0f} s] round {r + 1} N={n:<3} {tool:<15} "
                          f"cpu/rec/min {'-' if cpu is None else f'{cpu:.3f}'} "
                          f"loadavg {m.get('machine', {}).get('loadavg', '-')}  {status}", flush=True)
                    if cpu is None or m["problems"]:
                        failed = True
                    if cpu is not None:
                        measurements.append(m)
                    if "files" in m:
                        checks[tool].append(m["files"])
    finally:
        camera.close()

    table = report.summarise(measurements)
    text = "\n\n".join([
        "Cost per recording (steady window; camera excluded):",
        report.cost_table(table, counts, args.tools),
        "Putting files on the disk (ours, steady window; perf's syscall tracepoints):",
        report.sync_table(measurements, counts),
        "Files (all measurements whose files were checked):",
        report.file_table({t: c for t, c in checks.items() if c}, args.segment),
        "Targets:",
        report.target_lines(table, counts, checks)])
    print("\n" + text)
    with open(os.path.join(args.work_dir, "results.json"), "w") as f:
        json.dump({"machine": describe_machine(), "cameras": camera.describe(), "args": vars(args),
                   "measurements": measurements}, f, indent=1)
    with open(os.path.join(args.work_dir, "results.md"), "w") as f:
        f.write(text + "\n")
    print(f"\n{time.monotonic() - began:.0f} s; results in {args.work_dir}/results.{{md,json}}")
    # A smoke run fails only when a tool could not record at all; no figure is judged.
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
