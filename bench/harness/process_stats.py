"""What processes cost, from their own accounting in /proc, and how busy the machine is."""
import os

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _stat_cpu_seconds(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # fields 14 and 15 of stat


def cpu_seconds(pid):
    """utime + stime of the whole process (all its threads, ended ones included)."""
    return _stat_cpu_seconds(f"/proc/{pid}/stat")


def thread_cpu_seconds(pids):
    """{(pid, tid): utime + stime} of every thread the processes run now."""
    seconds = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                seconds[(pid, tid)] = _stat_cpu_seconds(f"/proc/{pid}/task/{tid}/stat")
            except OSError:
                pass  # the thread ended meanwhile
    return seconds


def busiest_thread_cores(before, after, seconds):
    """The largest share of a core one thread used between two thread_cpu_seconds samples."""
    return max((after[t] - before.get(t, 0.0) for t in after), default=0.0) / seconds


def open_files(pid):
    """File descriptors the process holds (sockets, files, pipes)."""
    return len(os.listdir(f"/proc/{pid}/fd"))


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


def total_memory_threads_and_files(pids):
    """Summed (resident bytes, PSS bytes, threads, file descriptors) of the processes."""
    rss = pss = threads = files = 0
    for pid in pids:
        r, p, t = memory_and_threads(pid)
        rss, pss, threads, files = rss + r, pss + p, threads + t, files + open_files(pid)
    return rss, pss, threads, files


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
