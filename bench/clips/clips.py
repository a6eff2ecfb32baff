#!/usr/bin/env python3
"""Clips of generated history: time to the first bytes, throughput and memory, for 1-min,
1-h and 24-h clips of one camera in 60-s files, read by the library (clip_read) and served by
vdz-record's /api/clip (curl). The history is one encoded minute copied under the names and
dates a recording gives its files: 2 Mbit/s for the 1-h set, 200 kbit/s for the 24-h set
(the index and the memory depend on the frames, not the bitrate; 24 h at 2 Mbit/s would take
22 GB of disk).

  bench/clips/clips.py --clip-read BUILD/bench/clip_read --vdz-record BUILD/tools/vdz-record \
      --work-dir /tmp/clip-bench
"""
import argparse
import datetime
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

PLACEHOLDER = b"2000-01-01T00:00:00.000000Z"
BASE = 1798000020  # the history's first file begins here (Unix time)


def make_template(path, size, kbps):
    if os.path.exists(path):
        return
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={size}:rate=25", "-t", "60", "-c:v", "libx264", "-preset", "ultrafast",
                    "-b:v", f"{kbps}k", "-maxrate", f"{kbps}k", "-bufsize", f"{kbps}k", "-g", "25",
                    "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-metadata",
                    "date=" + PLACEHOLDER.decode(), path + ".tmp.mp4"], check=True)
    os.rename(path + ".tmp.mp4", path)


def date_text(seconds):
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ").encode()


def make_history(folder, template, minutes):
    """cam_<time>.mp4, one a minute, each with the date of its first frame."""
    os.makedirs(folder, exist_ok=True)
    data = open(template, "rb").read()
    at = data.find(PLACEHOLDER)
    if at < 0:
        sys.exit("the template holds no date to change")
    for i in range(minutes):
        start = BASE + 60 * i
        path = os.path.join(folder, f"cam_{start}.mp4")
        if os.path.exists(path):
            continue
        with open(path + ".tmp", "wb") as out:
            out.write(data[:at] + date_text(start) + data[at + len(PLACEHOLDER):])
        os.rename(path + ".tmp", path)
    return os.path.join(folder, "cam")


def read_all(paths):
    """Seconds to read the files once, as cat does: the disk (or cache) speed."""
    begun = time.monotonic()
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass
    return time.monotonic() - begun


def library_runs(clip_read, prefix, start, end, runs):
    results = []
    for _ in range(runs):
        out = subprocess.run([clip_read, prefix, str(start), str(end)], check=True, capture_output=True, text=True)
        results.append(json.loads(out.stdout))
    return results


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def served_runs(vdz_record, prefix, start, end, runs, work):
    port = free_port()
    dead = free_port()  # nothing listens: the camera waits, its files stay on the board
    log = open(os.path.join(work, "vdz-record.log"), "w")
    proc = subprocess.Popen([vdz_record, "--id", "cam", "--input", f"rtsp://127.0.0.1:{dead}/none", "--prefix",
                             prefix, "--http", f"127.0.0.1:{port}"], stdout=log, stderr=subprocess.STDOUT)
    try:
        url = f"http://127.0.0.1:{port}/api/clip?camera=cam&start={start}&end={end}"
        for _ in range(100):
            time.sleep(0.1)
            cameras = subprocess.run(["curl", "-s", f"http://127.0.0.1:{port}/api/cameras"], capture_output=True,
                                     text=True).stdout
            if '"id":"cam"' in cameras:
                break
        before = status_kib(proc.pid, "VmRSS")
        results = []
        for _ in range(runs):
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w",
                                  "%{http_code} %{time_starttransfer} %{time_total} %{size_download}", url],
                                 check=True, capture_output=True, text=True).stdout.split()
            results.append({"status": int(out[0]), "first_bytes_s": float(out[1]), "total_s": float(out[2]),
                            "bytes": int(out[3])})
        peak = status_kib(proc.pid, "VmHWM")
        after = status_kib(proc.pid, "VmRSS")
        return results, before, after, peak
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def median(results, key):
    return statistics.median(r[key] for r in results)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clip-read", required=True)
    parser.add_argument("--vdz-record", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="10 minutes of history, no 24-h set")
    args = parser.parse_args()
    os.makedirs(args.work_dir, exist_ok=True)
    hour = 10 if args.quick else 60
    high = os.path.join(args.work_dir, "template-2mbit.mp4")
    low = os.path.join(args.work_dir, "template-200kbit.mp4")
    make_template(high, "1280x720", 2000)
    sets = [("1 min", high, hour, BASE + 1800.5 if not args.quick else BASE + 120.5, 60),
            ("1 h" if not args.quick else "10 min", high, hour, BASE + 0.5, 60 * hour - 1)]
    if not args.quick:
        make_template(low, "640x360", 200)
        sets.append(("24 h", low, 1440, BASE + 0.5, 86400 - 1))
    rows = []
    for name, template, minutes, start, seconds in sets:
        folder = os.path.join(args.work_dir, f"{os.path.basename(template)[:-4]}-{minutes}min")
        prefix = make_history(folder, template, minutes)
        files = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".mp4"))
        first_file = int((start - BASE) // 60)
        last_file = int((start + seconds - BASE) // 60)
        used = files[first_file:last_file + 1]
        read_all(used)  # warm the cache, as the clip's reads will find it
        cat_s = min(read_all(used) for _ in range(args.runs))
        used_bytes = sum(os.path.getsize(f) for f in used)
        lib = library_runs(args.clip_read, prefix, start, start + seconds, args.runs)
        served, rss_before, rss_after, rss_peak = served_runs(args.vdz_record, prefix, start, start + seconds,
                                                              args.runs, args.work_dir)
        mb = lib[0]["bytes"] / 1e6
        rows.append({
            "clip": name, "files": lib[0]["files"], "clip_mb": round(mb, 1),
            "plan_s": median(lib, "plan_s"), "first_bytes_s": median(lib, "first_bytes_s"),
            "library_mb_s": round(mb / median(lib, "total_s")),
            "library_rss_before_mib": round(median(lib, "rss_before_kib") / 1024, 1),
            "library_rss_peak_mib": round(median(lib, "rss_peak_kib") / 1024, 1),
            "served_first_bytes_s": median(served, "first_bytes_s"),
            "served_mb_s": round(mb / median(served, "total_s")),
            "server_rss_before_mib": round(rss_before / 1024, 1),
            "server_rss_peak_mib": round(rss_peak / 1024, 1),
            "server_rss_after_mib": round(rss_after / 1024, 1),
            "cat_mb_s": round(used_bytes / 1e6 / cat_s),
            "status": sorted({r["status"] for r in served}),
        })
        print(json.dumps(rows[-1]), flush=True)
    with open(os.path.join(args.work_dir, "results.json"), "w") as out:
        json.dump(rows, out, indent=1)


if __name__ == "__main__":
    main()
