#!/usr/bin/env python3
"""How the status server answers while clients lean on it.

Starts vdz-record --http on one camera of the test camera, then, for --seconds, keeps
  - --slow connections sending a request a byte every 3 s,
  - --tabs clients asking /api/cameras every 2 s on a kept-alive connection, as the page does,
  - --idle connections opened and left silent,
and asks /metrics and / on a new connection every 100 ms. Prints the latency of those
answers (median, p99, max, and how many got none within 5 s), the threads and the peak
memory of vdz-record, then the memory after one request announcing a 500 MiB body and
sending it.

  status_server_load.py --vdz-record PATH --camera PATH [--seconds 20] [--slow 4] [--tabs 6]
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start_camera(camera):
    process = subprocess.Popen([camera, "--port", "0"], stdout=subprocess.PIPE, text=True)
    for line in process.stdout:
        if line.startswith("READY "):
            return process, int(line.split()[1])
    sys.exit("the test camera did not start")


def start_recorder(vdz, camera_port, work):
    process = subprocess.Popen(
        [vdz, "--http", "127.0.0.1:0", "--id", "a", "--input", f"rtsp://127.0.0.1:{camera_port}/cam0",
         "--prefix", os.path.join(work, "a"), "--segment", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in process.stdout:
        found = re.search(r"status page at https?://127\.0\.0\.1:(\d+)/", line)
        if found:
            threading.Thread(target=lambda: [None for _ in process.stdout], daemon=True).start()
            return process, int(found.group(1))
    sys.exit("vdz-record did not start its status page")


def request(port, path, timeout=5.0):
    """Seconds a whole answer took on a new connection, or None."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        if not data.startswith(b"HTTP/1.1 200"):
            return None
        return time.monotonic() - start
    except OSError:
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vdz-record", required=True)
    parser.add_argument("--camera", required=True)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--slow", type=int, default=4)
    parser.add_argument("--tabs", type=int, default=6)
    parser.add_argument("--idle", type=int, default=0)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vdz-bench-http-")
    camera, camera_port = start_camera(args.camera)
    recorder, port = start_recorder(args.vdz_record, camera_port, work)
    time.sleep(3)
    done = threading.Event()
    peak = [0]

    def slow_client():
        try:
            with socket.create_connection(("127.0.0.1", port)) as s:
                for byte in b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n":
                    s.sendall(bytes([byte]))
                    if done.wait(3):
                        return
        except OSError:
            pass

    def tab():
        while not done.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.settimeout(5)
                    while not done.is_set():
                        s.sendall(b"GET /api/cameras?window=600 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        head = b""
                        while b"\r\n\r\n" not in head:
                            chunk = s.recv(65536)
                            if not chunk:
                                raise OSError("closed")
                            head += chunk
                        length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
                        body = head.split(b"\r\n\r\n", 1)[1]
                        while len(body) < length:
                            chunk = s.recv(65536)
                            if not chunk:
                                raise OSError("closed")
                            body += chunk
                        done.wait(2)
            except (OSError, AttributeError):
                done.wait(0.5)

    def watch_memory():
        while not done.is_set():
            try:
                peak[0] = max(peak[0], status_kib(recorder.pid, "VmRSS"))
            except OSError:
                return
            done.wait(0.2)

    idle = []
    for _ in range(args.idle):
        try:
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=1))
        except OSError:
            break
    workers = [threading.Thread(target=slow_client) for _ in range(args.slow)]
    workers += [threading.Thread(target=tab) for _ in range(args.tabs)]
    workers.append(threading.Thread(target=watch_memory))
    for worker in workers:
        worker.start()
    times, missed = [], 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        for path in ("/metrics", "/"):
            took = request(port, path)
            if took is None:
                missed += 1
            else:
                times.append(took * 1000)
        time.sleep(0.1)
    threads = status_kib(recorder.pid, "Threads")
    done.set()
    for worker in workers:
        worker.join()
    for s in idle:
        s.close()

    # One request announcing 500 MiB, and the body sent for as long as the server takes it.
    before = status_kib(recorder.pid, "VmRSS")
    sent = 0
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 524288000\r\n\r\n")
            block = b"x" * (1 << 20)
            while sent < 500 << 20:
                s.sendall(block)
                sent += len(block)
    except OSError:
        pass
    time.sleep(1)
    after = status_kib(recorder.pid, "VmRSS")

    recorder.terminate()
    recorder.wait(30)
    camera.terminate()
    camera.wait(10)
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] if times else float("nan")
    print(f"answers {len(times)}, none within 5 s {missed}; latency ms median {statistics.median(times):.1f} "
          f"p99 {p99:.1f} max {max(times):.1f}" if times else f"no answer at all ({missed} tries)")
    print(f"vdz-record threads {threads}, peak RSS {peak[0] / 1024:.1f} MiB")
    print(f"500 MiB body: {sent >> 20} MiB taken, RSS {before / 1024:.1f} -> {after / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
