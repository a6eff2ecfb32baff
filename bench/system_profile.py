#!/usr/bin/env python3
"""Where the CPU of N recordings goes, seen from the whole machine: `perf record -a` over the
steady window, so that short bursts of the reader threads and the kernel's work in other
threads on the recordings' behalf (writeback, page reclaim, softirqs) are all counted.
bench/profile --system builds the programs and calls this.

For each N, ours (bench_host) and the floor (read_loop) in turn, each with the same camera
processes as bench.py. Over the window:
  - /proc/stat: the machine's user, system, softirq, iowait and idle cores;
  - /proc/<pid>: the recorder's own utime and stime, and bytes it wrote;
  - /proc/vmstat and /proc/meminfo: page cache growth, reclaim and free memory;
  - perf samples (cpu-clock, every CPU, kernel call chains): the recorder's user time by
    library and its kernel time by what the kernel was doing (the page-cache copy of
    written bytes, the rest of the file write path, socket receive, poll, futex, ...), and
    the kernel threads that worked meanwhile.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import process_stats, recorders  # noqa: E402
from harness.camera import Cameras  # noqa: E402

FPS = 25  # the camera's; video only, so one packet per frame
MIB = 1024 * 1024
KERNEL_ADDRESS = 0xffff000000000000

# A kernel sample's activity: the first rule, in this order, any of whose markers is a frame
# of the call chain. Softirqs run on top of whatever was interrupted, so they come first.
KERNEL_ACTIVITIES = [
    ("softirq (network receive, timers)", ("__do_softirq", "handle_softirqs", "net_rx_action")),
    ("page fault", ("asm_exc_page_fault", "exc_page_fault")),
    ("file write", ("generic_perform_write", "ext4_buffered_write_iter", "ext4_file_write_iter",
                    "xfs_file_buffered_write", "btrfs_buffered_write", "shmem_file_write_iter")),
    ("file read", ("filemap_read", "ext4_file_read_iter")),
    ("file open, close, truncate, seek", ("do_sys_openat2", "__x64_sys_close", "__fput", "do_truncate",
                                          "__x64_sys_lseek", "ext4_setattr", "do_unlinkat",
                                          "__x64_sys_fsync", "__x64_sys_rename")),
    ("socket receive", ("tcp_recvmsg", "__sys_recvfrom", "sock_recvmsg", "__sys_recvmsg")),
    ("socket send", ("tcp_sendmsg", "__sys_sendto", "__sys_sendmsg")),
    ("poll", ("do_sys_poll", "__x64_sys_poll", "__x64_sys_ppoll", "do_epoll_wait")),
    ("futex", ("__x64_sys_futex", "do_futex")),
    ("memory mapping (mmap, munmap, madvise, brk)", ("__x64_sys_mmap", "__x64_sys_munmap", "__x64_sys_madvise",
                                                     "__x64_sys_brk", "__x64_sys_mprotect")),
    ("pipe and console writes", ("pipe_write", "tty_write")),
    ("interrupts and timers", ("asm_sysvec_apic_timer_interrupt", "sysvec_apic_timer_interrupt",
                               "asm_common_interrupt", "hrtimer_interrupt")),
    ("scheduling outside a system call", ("__schedule", "schedule", "finish_task_switch",
                                          "try_to_wake_up")),
    ("system call entry and exit", ("entry_SYSCALL_64", "syscall_exit_to_user_mode", "do_syscall_64")),
]
# Inside the file write path: the copy of the written bytes, and getting pages to copy into.
COPY_SYMBOLS = ("copy_user", "rep_movs", "copy_page_from_iter", "copy_folio_from_iter", "copy_from_iter",
                "copy_to_iter", "_copy_to_iter", "_copy_from_iter", "_copy_to_user", "_copy_from_user",
                "simple_copy_to_iter", "__skb_datagram_iter", "memcpy", "copyin", "copyout")
PAGE_GETTING = ("__alloc_pages", "alloc_pages", "folio_alloc", "__filemap_get_folio", "filemap_add_folio",
                "shrink_", "try_to_free_pages", "get_page_from_freelist")
# Zeroing a page as it is allocated (init_on_alloc): the first touch of a page, which in a
# guest whose free pages were handed back to the host costs the host a fault as well.
ZEROING = ("post_alloc_hook", "init_pages_in_batches", "kernel_init_pages", "clear_page", "clear_highpage",
           "__pi_memset", "memset")
FILE_WRITE_PARTS = ("copy of the written bytes", "zeroing new pages", "the rest of getting pages",
                    "the rest (ext4, locks, accounting)")
PAGE_REPORTING = "/sys/module/page_reporting/parameters"
VMSTAT_KEYS = ("pgalloc_normal", "pgfree", "pgsteal_kswapd", "pgsteal_direct", "pgscan_kswapd",
               "pgscan_direct", "allocstall_normal", "nr_dirtied", "nr_written", "workingset_refault_file")
MEMINFO_KEYS = ("MemFree", "Cached", "Dirty", "Writeback")


def read_proc_stat():
    """Machine-wide jiffies: user, nice, system, idle, iowait, irq, softirq, steal."""
    with open("/proc/stat") as f:
        return [int(v) for v in f.readline().split()[1:9]]


def read_keyed(path, keys):
    values = {}
    with open(path) as f:
        for line in f:
            words = line.replace(":", " ").split()
            if words and words[0] in keys:
                values[words[0]] = int(words[1])
    return values


def process_io(pid):
    return read_keyed(f"/proc/{pid}/io", ("wchar", "write_bytes", "rchar"))


def process_user_and_system(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / process_stats.CLOCK_TICKS, int(fields[12]) / process_stats.CLOCK_TICKS


def reported_kib():
    """KiB of free pages handed back to the host so far, where the kernel tells it."""
    try:
        with open(f"{PAGE_REPORTING}/reported_kib") as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def free_page_reporting():
    """Whether a virtio balloon hands freed guest pages back to the host (its feature bit 5):
    a page the page cache takes then is touched afresh, which costs the host a fault too.
    None without a balloon."""
    devices = "/sys/bus/virtio/devices"
    for device in sorted(os.listdir(devices)) if os.path.isdir(devices) else []:
        try:
            with open(f"{devices}/{device}/device") as f:
                if int(f.read(), 16) != 5:  # the balloon's device id
                    continue
            with open(f"{devices}/{device}/features") as f:
                return f.read().strip()[5:6] == "1"
        except (OSError, ValueError):
            continue
    return None


def classify_kernel(frames):
    for activity, markers in KERNEL_ACTIVITIES:
        if any(sym.startswith(markers) for sym in frames):
            return activity
    return "other kernel"


USER_LIBRARIES = (("libavformat", "libavformat"), ("libavcodec", "libavcodec"), ("libavutil", "libavutil"),
                  ("libvodevidedazod", "libvodevidedazod"), ("libstdc++", "libstdc++"), ("libc.so", "libc"),
                  ("libm.so", "libm"), ("ld-linux", "the dynamic loader"), ("bench_host", "the bench program"),
                  ("read_loop", "the bench program"), ("[unknown]", "unknown"))


def user_library(dso):
    name = os.path.basename(dso)
    return next((label for prefix, label in USER_LIBRARIES if name.startswith(prefix)), "other")


def kernel_group(comm):
    for prefix, group in (("kswapd", "kswapd (page reclaim)"), ("kworker", "kworkers (writeback and more)"),
                          ("jbd2", "jbd2 (ext4 journal)"), ("ksoftirqd", "ksoftirqd"), ("swapper", "idle")):
        if comm.startswith(prefix):
            return group
    return None


SAMPLE_HEADER = re.compile(r"^(.*?)\s+(\d+)/(\d+)\s*$")
FRAME = re.compile(r"^\s+([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$")


def samples(perf_data):
    """Yields (group, pid, frames) per sample: frames as (ip, symbol, dso), leaf first."""
    script = subprocess.Popen(["perf", "script", "-i", perf_data, "-F", "comm,pid,tid,ip,sym,dso"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    header, frames = None, []
    for line in script.stdout:
        if not line.strip():
            if header:
                yield header[0], header[1], frames
            header, frames = None, []
            continue
        if header is None:
            match = SAMPLE_HEADER.match(line)
            if match:
                header = (match.group(1).strip(), int(match.group(2)))
            continue
        match = FRAME.match(line)
        if match:
            frames.append((int(match.group(1), 16), match.group(2), match.group(3)))
    if header:
        yield header[0], header[1], frames
    script.wait()


def analyse(perf_data, recorder_pid, camera_pids):
    """Sample counts: per machine-wide group, and for the recorder by user library, by kernel
    activity (with its copy share) and by kernel symbol."""
    counts = {"groups": {}, "user": {}, "kernel": {}, "kernel_copy": {}, "kernel_zeroing": {},
              "file_write": {}, "symbols": {}}

    def add(table, key, n=1):
        table[key] = table.get(key, 0) + n

    for comm, pid, frames in samples(perf_data):
        if not frames:
            continue
        ip, leaf, dso = frames[0]
        in_kernel = ip >= KERNEL_ADDRESS
        if pid == recorder_pid:
            add(counts["groups"], "recorder, kernel" if in_kernel else "recorder, user")
            if not in_kernel:
                add(counts["user"], user_library(dso))
                continue
            kernel = [sym for address, sym, _ in frames if address >= KERNEL_ADDRESS]
            activity = classify_kernel(kernel)
            add(counts["kernel"], activity)
            add(counts["symbols"], leaf)
            getting_pages = any(s.startswith(PAGE_GETTING) for s in kernel)
            zeroing = getting_pages and leaf.startswith(ZEROING)
            if leaf.startswith(COPY_SYMBOLS):
                add(counts["kernel_copy"], activity)
            if zeroing:
                add(counts["kernel_zeroing"], activity)
            if activity == "file write":
                part = ("copy of the written bytes" if leaf.startswith(COPY_SYMBOLS) else
                        "zeroing new pages" if zeroing else
                        "the rest of getting pages" if getting_pages else
                        "the rest (ext4, locks, accounting)")
                add(counts["file_write"], part)
        elif pid in camera_pids:
            add(counts["groups"], "camera processes")
        else:
            add(counts["groups"], kernel_group(comm) or "other processes")
    return counts


def profile_one(kind, make, n, camera, args):
    out_dir = os.path.join(args.work_dir, "system_profile", f"{kind}_{n}")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    recorder = make(n, camera, out_dir)
    if not recorder.wait_delivering(timeout=60 + 0.5 * n):
        recorder.stop(timeout=30)
        raise RuntimeError(f"{kind}: {n} recordings did not all deliver; see {out_dir}/stderr.log")
    time.sleep(args.settle)
    pid = recorder.pids()[0]
    perf_data = os.path.join(out_dir, "perf.data")

    before = {"stat": read_proc_stat(), "own": process_user_and_system(pid), "io": process_io(pid),
              "vmstat": read_keyed("/proc/vmstat", VMSTAT_KEYS), "meminfo": read_keyed("/proc/meminfo", MEMINFO_KEYS),
              "reported": reported_kib()}
    t0 = time.monotonic()
    subprocess.run(["perf", "record", "-q", "-a", "-g", "-e", "cpu-clock", "-F", str(args.frequency),
                    "-o", perf_data, "--", "sleep", str(args.window)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    seconds = time.monotonic() - t0
    after = {"stat": read_proc_stat(), "own": process_user_and_system(pid), "io": process_io(pid),
             "vmstat": read_keyed("/proc/vmstat", VMSTAT_KEYS), "meminfo": read_keyed("/proc/meminfo", MEMINFO_KEYS),
             "reported": reported_kib()}
    with open("/proc/loadavg") as f:
        loadavg = float(f.read().split()[0])
    recorder.stop(timeout=30)

    counts = analyse(perf_data, pid, set(camera.pids))
    shutil.rmtree(out_dir, ignore_errors=True)  # recordings and perf.data are large
    stat = [b - a for a, b in zip(before["stat"], after["stat"])]
    jiffies_per_core = sum(stat) / (os.cpu_count() or 1)
    cores = {name: stat[i] / jiffies_per_core for i, name in
             enumerate(("user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"))}
    return {
        "kind": kind, "count": n, "seconds": seconds, "loadavg": loadavg, "frequency": args.frequency,
        "machine_cores": cores,
        "own_user_cores": (after["own"][0] - before["own"][0]) / seconds,
        "own_system_cores": (after["own"][1] - before["own"][1]) / seconds,
        "written_bytes": after["io"].get("wchar", 0) - before["io"].get("wchar", 0),
        "vmstat": {k: after["vmstat"].get(k, 0) - before["vmstat"].get(k, 0) for k in VMSTAT_KEYS},
        "meminfo_before": before["meminfo"], "meminfo_after": after["meminfo"],
        "reported_to_host_kib": None if before["reported"] is None else after["reported"] - before["reported"],
        "samples": counts,
    }


def report(results):
    lines = []

    def to_cores(r, samples):
        return samples / (r["frequency"] * r["seconds"])

    def us_per_packet(r, samples):
        return to_cores(r, samples) / (r["count"] * FPS) * 1e6

    lines.append("Machine and recorder, over the window (cores; µs per packet = per recording-frame):\n")
    lines.append("| N | recorder | loadavg | machine user / system / softirq / iowait / idle cores "
                 "| recorder cores, /proc (user + system) | recorder cores, perf (user + kernel) "
                 "| recorder µs / packet, perf (user + kernel) | written MiB/s | free memory MiB, start → end "
                 "| machine: pages reclaimed / pages dirtied | MiB handed back to the host |")
    lines.append("|---:|---|---:|---|---|---|---|---:|---|---:|---:|")
    for r in results:
        m, g = r["machine_cores"], r["samples"]["groups"]
        user, kernel = g.get("recorder, user", 0), g.get("recorder, kernel", 0)
        vm = r["vmstat"]
        reclaimed = vm["pgsteal_kswapd"] + vm["pgsteal_direct"]
        written_pages = max(1, vm["nr_dirtied"])
        lines.append(
            f"| {r['count']} | {r['kind']} | {r['loadavg']:.1f} "
            f"| {m['user'] + m['nice']:.2f} / {m['system']:.2f} / {m['softirq'] + m['irq']:.2f} / "
            f"{m['iowait']:.2f} / {m['idle']:.2f} "
            f"| {r['own_user_cores'] + r['own_system_cores']:.2f} ({r['own_user_cores']:.2f} + {r['own_system_cores']:.2f}) "
            f"| {to_cores(r, user + kernel):.2f} ({to_cores(r, user):.2f} + {to_cores(r, kernel):.2f}) "
            f"| {us_per_packet(r, user + kernel):.0f} ({us_per_packet(r, user):.0f} + {us_per_packet(r, kernel):.0f}) "
            f"| {r['written_bytes'] / MIB / r['seconds']:.1f} "
            f"| {r['meminfo_before'].get('MemFree', 0) // 1024} → {r['meminfo_after'].get('MemFree', 0) // 1024} "
            f"| {reclaimed} / {vm['nr_dirtied']} ({reclaimed / written_pages:.2f}) "
            f"| {'-' if r['reported_to_host_kib'] is None else r['reported_to_host_kib'] // 1024} |")

    lines.append("\nThe recorder's kernel time by activity, µs per packet (of it: the copy of bytes "
                 "to or from user space / zeroing newly allocated pages):\n")
    activities = [a for a, _ in KERNEL_ACTIVITIES] + ["other kernel"]
    lines.append("| activity | " + " | ".join(f"N={r['count']} {r['kind']}" for r in results) + " |")
    lines.append("|---|" + "---:|" * len(results))
    for activity in activities:
        if not any(r["samples"]["kernel"].get(activity) for r in results):
            continue
        cells = []
        for r in results:
            total = r["samples"]["kernel"].get(activity, 0)
            copy = r["samples"]["kernel_copy"].get(activity, 0)
            zero = r["samples"]["kernel_zeroing"].get(activity, 0)
            cells.append(f"{us_per_packet(r, total):.1f} ({us_per_packet(r, copy):.1f} / "
                         f"{us_per_packet(r, zero):.1f})" if total else "-")
        lines.append(f"| {activity} | " + " | ".join(cells) + " |")
    lines.append("| all kernel | " + " | ".join(
        f"{us_per_packet(r, sum(r['samples']['kernel'].values())):.1f} "
        f"({us_per_packet(r, sum(r['samples']['kernel_copy'].values())):.1f} / "
        f"{us_per_packet(r, sum(r['samples']['kernel_zeroing'].values())):.1f})" for r in results) + " |")

    lines.append("\nThe file write path, per MiB written (µs of CPU):\n")
    lines.append("| part | " + " | ".join(f"N={r['count']} {r['kind']}" for r in results) + " |")
    lines.append("|---|" + "---:|" * len(results))
    for part in FILE_WRITE_PARTS:
        cells = []
        for r in results:
            mib = r["written_bytes"] / MIB
            value = r["samples"]["file_write"].get(part, 0)
            cells.append(f"{to_cores(r, value) * r['seconds'] / mib * 1e6:.0f}" if mib > 1 else "-")
        lines.append(f"| {part} | " + " | ".join(cells) + " |")

    lines.append("\nThe recorder's user time by library, µs per packet:\n")
    libraries = sorted({lib for r in results for lib in r["samples"]["user"]})
    lines.append("| library | " + " | ".join(f"N={r['count']} {r['kind']}" for r in results) + " |")
    lines.append("|---|" + "---:|" * len(results))
    for lib in libraries:
        lines.append(f"| {lib} | " + " | ".join(
            f"{us_per_packet(r, r['samples']['user'].get(lib, 0)):.1f}" for r in results) + " |")

    lines.append("\nThe rest of the machine meanwhile, cores:\n")
    groups = ["camera processes", "kworkers (writeback and more)", "kswapd (page reclaim)", "jbd2 (ext4 journal)",
              "ksoftirqd", "other processes", "idle"]
    lines.append("| | " + " | ".join(f"N={r['count']} {r['kind']}" for r in results) + " |")
    lines.append("|---|" + "---:|" * len(results))
    for group in groups:
        lines.append(f"| {group} | " + " | ".join(
            f"{to_cores(r, r['samples']['groups'].get(group, 0)):.2f}" for r in results) + " |")

    for r in results:
        top = sorted(r["samples"]["symbols"].items(), key=lambda kv: -kv[1])[:12]
        lines.append(f"\nN={r['count']} {r['kind']}: the recorder's busiest kernel symbols, µs per packet: "
                     + ", ".join(f"{sym} {us_per_packet(r, n):.1f}" for sym, n in top))
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--counts", default="128,512")
    p.add_argument("--window", type=float, default=20)
    p.add_argument("--settle", type=float, default=4)
    p.add_argument("--segment", type=int, default=10)
    p.add_argument("--frequency", type=int, default=499, help="perf samples per second per CPU")
    p.add_argument("--paths", type=int, default=8, help="camera paths in all (default 8)")
    p.add_argument("--recordings-per-camera", type=int, default=64)
    p.add_argument("--kinds", default="vodevidedazod,floor", help="vodevidedazod, floor or both")
    for name in ("bench-host", "read-loop", "camera", "work-dir"):
        p.add_argument(f"--{name}", required=True)
    args = p.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    makers = {
        "vodevidedazod": lambda n, cam, out: recorders.Ours(args.bench_host, n, cam, args.segment, out),
        "floor": lambda n, cam, out: recorders.ReadLoop(args.read_loop, n, cam, args.segment, out),
    }
    kinds = [k.strip() for k in args.kinds.split(",")]
    if not shutil.which("perf") or set(kinds) - set(makers):
        p.error("needs perf, and --kinds from: " + ", ".join(makers))

    reporting = free_page_reporting()
    print(f"free page reporting of the virtio balloon: {'on' if reporting else 'off' if reporting is False else 'no balloon'}"
          + ("" if reported_kib() is None else f", {reported_kib() // 1024} MiB handed back to the host so far"))
    camera = Cameras(args.camera, max(counts), args.recordings_per_camera, args.paths)
    print(camera.describe(), flush=True)
    results = []
    try:
        for n in counts:
            for kind in kinds:
                r = profile_one(kind, makers[kind], n, camera, args)
                results.append(r)
                print(f"N={n} {kind}: done, loadavg {r['loadavg']:.1f}", flush=True)
    finally:
        camera.close()
    text = report(results)
    print("\n" + text)
    out = os.path.join(args.work_dir, "system_profile")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"free_page_reporting": reporting, "cameras": camera.describe(), "results": results}, f, indent=1)
    print(f"\nresults in {out}/results.{{md,json}}")


if __name__ == "__main__":
    main()
