"""Reads every recorded file back (bench/check_recording) and sums up, per tool: segment
durations against the target, files that start with a keyframe at pts 0, and frames lost or
repeated at the cuts, counted from the frame numbers the camera drew."""
import statistics
import subprocess
from concurrent.futures import ThreadPoolExecutor


def _parse(output):
    segments, cuts = [], []
    for line in output.splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "SEGMENT":
            fields = dict(w.split("=", 1) for w in words[2:] if "=" in w)
            segments.append(None if words[2:] == ["unreadable"] else
                            {k: float(v) for k, v in fields.items()})
        elif words[0] == "CUT":
            cuts.append({k: int(v) for k, v in (w.split("=", 1) for w in words[2:])})
    return segments, cuts


def check_recordings(binary, recordings, target_seconds, workers):
    """recordings: one list of files (in order) per recording. Returns a summary dict."""
    def check(files):
        if not files:
            return [], []
        out = subprocess.run([binary, *files], capture_output=True, text=True, check=False)
        return _parse(out.stdout)

    with ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(check, recordings))

    summary = {"recordings": len(recordings),
               "without_files": sum(1 for files in recordings if not files),
               "files": 0, "unreadable": 0, "key_at_pts0": 0, "first_files": 0,
               "first_files_key_at_pts0": 0, "first_pts_max": 0.0,
               "frames": 0, "cuts": 0, "lost_at_cuts": 0, "repeated_at_cuts": 0,
               "lost_inside": 0, "repeated_inside": 0, "invalid_markers": 0}
    full_lengths = []  # every file but a recording's last, which the stop cut short
    for segments, cuts in results:
        for n, s in enumerate(segments):
            summary["files"] += 1
            if s is None:
                summary["unreadable"] += 1
                continue
            good_start = s["key_first"] == 1 and s["first_pts"] == 0
            summary["key_at_pts0"] += good_start
            if n == 0:
                summary["first_files"] += 1
                summary["first_files_key_at_pts0"] += good_start
            summary["first_pts_max"] = max(summary["first_pts_max"], s["first_pts"])
            summary["frames"] += int(s["frames"])
            summary["lost_inside"] += int(s["lost_inside"])
            summary["repeated_inside"] += int(s["repeated_inside"])
            summary["invalid_markers"] += int(s["invalid"])
            if n < len(segments) - 1:
                full_lengths.append(s["seconds"])
        for c in cuts:
            summary["cuts"] += 1
            summary["lost_at_cuts"] += c["lost"]
            summary["repeated_at_cuts"] += c["repeated"]
    if full_lengths:
        summary["segment_mean"] = statistics.mean(full_lengths)
        summary["segment_min"] = min(full_lengths)
        summary["segment_max"] = max(full_lengths)
        summary["segment_off_target_mean"] = statistics.mean(
            abs(x - target_seconds) for x in full_lengths)
    return summary
