"""What processes cost, from their own accounting in /proc, and how busy the machine is."""
import os

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of the whole process (all its threads, ended ones included)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # fields 14 and 15 of stat


def _status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = value.split()
    return values


def memory_and_threads(pid):
    """(resident bytes, proportional set size bytes, threads) of one process."""
    status = _status(pid)
    rss = int(status["VmRSS"][0]) * 1024
    threads = int(status["Threads"][0])
    pss = rss
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1]) * 1024
                    break
    except OSError:
        pass
    return rss, pss, threads


def total_cpu_seconds(pids):
    return sum(cpu_seconds(pid) for pid in pids)


def total_memory_and_threads(pids):
    rss = pss = threads = 0
    for pid in pids:
        r, p, t = memory_and_threads(pid)
        rss, pss, threads = rss + r, pss + p, threads + t
    return rss, pss, threads


class MachineLoad:
    """Busy cores and load average over an interval, from /proc/stat and /proc/loadavg."""

    @staticmethod
    def _busy_and_total():
        with open("/proc/stat") as f:
            values = [int(v) for v in f.readline().split()[1:]]
        idle = values[3] + values[4]  # idle + iowait
        return sum(values) - idle, sum(values)

    def __init__(self):
        self.start = self._busy_and_total()

    def finish(self):
        busy, total = self._busy_and_total()
        busy_delta, total_delta = busy - self.start[0], total - self.start[1]
        with open("/proc/loadavg") as f:
            loadavg = float(f.read().split()[0])
        cores = os.cpu_count() or 1
        return {"busy_cores": cores * busy_delta / total_delta if total_delta else 0.0,
                "loadavg": loadavg}
