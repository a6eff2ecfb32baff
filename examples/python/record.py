#!/usr/bin/env python3
"""Records one camera through vodevidedazod.so from Python (ctypes, standard library only).

    record.py --input URL [--prefix PREFIX] [--segment SECONDS] [--files N] [--seconds S]
              [--library PATH]

Stops after N closed files or S seconds, or at Ctrl-C, then waits for the recording's "end"
(what was received before the stop still goes into one more, short, file).
Exits 0 when the recording ran until it was stopped, 1 when it ended before (camera not
reachable, stream broken, output not writable).

The rules the callback follows:
- It runs on the library's threads (the recording's writer thread for "file", its reader
  thread for "end"), never on the main thread, and concurrently for different recordings.
- Keep a reference to the CFUNCTYPE object for as long as the library may call it: here,
  a module-level name, for the life of the process.
- Do little in it: copy the strings (they are valid only during the call), put them on a
  queue.Queue, return. The main thread does the rest.
- It may call new_save_mp4 and stop_save_mp4: no library lock is held while it runs.
"""
import argparse
import ctypes
import os
import queue
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BUILD = os.path.join(HERE, "..", "..", "build", "default", "src", "vodevidedazod.so")

STATUS_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p)


def find_library(argument):
    """--library, else $VODEVIDEDAZOD_LIBRARY, else the default build, else the loader's path."""
    for candidate in (argument, os.environ.get("VODEVIDEDAZOD_LIBRARY"), DEFAULT_BUILD):
        if candidate and os.path.exists(candidate):
            return os.path.abspath(candidate)
    return "vodevidedazod.so"  # installed: found through the usual library path


def load(path):
    lib = ctypes.CDLL(path)
    lib.init_save_mp4.argtypes = [STATUS_CALLBACK]
    lib.init_save_mp4.restype = ctypes.c_int
    lib.new_save_mp4.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32]
    lib.new_save_mp4.restype = None
    lib.stop_save_mp4.argtypes = [ctypes.c_char_p]
    lib.stop_save_mp4.restype = None
    return lib


def main():
    parser = argparse.ArgumentParser(description="Records one camera through vodevidedazod.so.")
    parser.add_argument("--input", required=True, help="what to record, e.g. rtsp://192.0.2.10/stream1")
    parser.add_argument("--id", default="camera", help="name of the recording (default: camera)")
    parser.add_argument("--prefix", default="recordings/camera", help="path prefix of the files")
    parser.add_argument("--segment", type=int, default=60, help="length of one file in seconds")
    parser.add_argument("--files", type=int, default=0, help="stop after this many files")
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long")
    parser.add_argument("--library", help="path of vodevidedazod.so")
    args = parser.parse_args()

    lib = load(find_library(args.library))
    recording = args.id.encode()
    reports = queue.Queue()
    files_seen = 0
    stopped = threading.Event()

    def on_report(id_, status, detail):
        # On a library thread. Exceptions must not leave it (ctypes would only print them).
        nonlocal files_seen
        try:
            report = (id_.decode(), status.decode(), detail.decode(errors="replace"))
            if status == b"file":
                files_seen += 1  # only this recording's writer thread sends "file"
                if args.files and files_seen >= args.files and not stopped.is_set():
                    stopped.set()
                    lib.stop_save_mp4(id_)  # allowed from inside the callback
            reports.put(report)  # last: once main has the "end" it may exit at once
        except Exception as error:
            print("callback failed:", error, file=sys.stderr)

    def stop(*_):
        # A Python signal handler runs on the main thread, between two statements.
        if not stopped.is_set():
            stopped.set()
            lib.stop_save_mp4(recording)

    global keep_callback_alive  # the library keeps only a raw pointer to it
    keep_callback_alive = STATUS_CALLBACK(on_report)
    if lib.init_save_mp4(keep_callback_alive) < 0:
        print("network initialisation failed", file=sys.stderr)
        return 1
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)

    directory = os.path.dirname(args.prefix)
    if directory:
        os.makedirs(directory, exist_ok=True)
    lib.new_save_mp4(recording, args.input.encode(), args.prefix.encode(), args.segment)
    deadline = time.monotonic() + args.seconds if args.seconds else None

    while True:
        try:
            id_, status, detail = reports.get(timeout=0.2)
        except queue.Empty:
            if deadline and time.monotonic() >= deadline:
                stop()
            continue
        if status == "file":
            print(f"{id_} file {detail} ({os.path.getsize(detail)} bytes)", flush=True)
        else:
            print(f"{id_} {status} {detail}", flush=True)
        if status == "end":
            # The last report of the recording: none of its threads calls back after this.
            return 0 if stopped.is_set() else 1


keep_callback_alive = None

if __name__ == "__main__":
    sys.exit(main())
