"""What putting files on the disk costs a recorder process: its sync calls over a window,
traced with perf's syscall tracepoints machine-wide and kept for the process (no stop per
call; one trace per thread of a process of a thousand threads would not fit perf's buffers),
grouped into rounds (a run of calls with no gap over GAP_S between them), and the CPU of the
threads that make them."""
import os
import shutil
import statistics
import subprocess
import tempfile

from harness import process_stats

CALLS = ("fdatasync", "fsync", "sync_file_range", "syncfs")
GAP_S = 0.005


def available():
    return shutil.which("perf") is not None and os.path.isdir("/sys/kernel/tracing/events/syscalls")


class SyncTrace:
    """Traces pid's sync calls from start() to finish(), which returns the figures."""

    def __init__(self, pid):
        self.pid = pid
        self.dir = tempfile.mkdtemp(prefix="vdz-sync-trace-")
        self.data = os.path.join(self.dir, "perf.data")
        events = ",".join(f"syscalls:sys_{edge}_{call}" for call in CALLS for edge in ("enter", "exit"))
        self.perf = subprocess.Popen(["perf", "record", "-q", "-a", "-e", events, "-o", self.data],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.threads_before = process_stats.thread_cpu_seconds([pid])

    def finish(self, window_s):
        threads_after = process_stats.thread_cpu_seconds([self.pid])
        self.perf.send_signal(2)
        self.perf.wait(timeout=60)
        script = subprocess.run(["perf", "script", "-i", self.data, "-F", "pid,tid,time,event"],
                                capture_output=True, text=True).stdout
        shutil.rmtree(self.dir, ignore_errors=True)
        calls = {c: 0 for c in CALLS}
        rounds = []  # [start, end] per round
        tids = set()
        for line in script.splitlines():
            parts = line.replace("/", " ").split()
            if len(parts) < 4 or parts[0] != str(self.pid):
                continue
            tid, at, event = parts[1], float(parts[2].rstrip(":")), parts[3].rstrip(":")
            edge, call = event.split("sys_", 1)[1].split("_", 1)
            tids.add(tid)
            if edge == "enter":
                calls[call] += 1
                if not rounds or at - rounds[-1][1] > GAP_S:
                    rounds.append([at, at])
            if rounds:
                rounds[-1][1] = max(rounds[-1][1], at)
        walls = [(end - start) * 1000 for start, end in rounds]
        cpu = sum(threads_after[t] - self.threads_before.get(t, 0.0) for t in threads_after
                  if t[1] in tids)
        return {
            "syncs_per_s": (calls["fdatasync"] + calls["fsync"] + calls["syncfs"]) / window_s,
            "fdatasync_per_s": calls["fdatasync"] / window_s,
            "fsync_per_s": calls["fsync"] / window_s,
            "write_outs_per_s": calls["sync_file_range"] / window_s,
            "rounds_per_s": len(rounds) / window_s,
            "round_ms_median": statistics.median(walls) if walls else 0.0,
            "round_ms_max": max(walls, default=0.0),
            "busy_share": sum(walls) / 1000 / window_s,
            "thread_cpu_ms_per_s": cpu * 1000 / window_s,
        }
