"""The benchmark's tables: cost per recording side by side, what the files hold, and how
the figures stand against the targets."""
import statistics

MIB = 1024 * 1024
OURS = "vodevidedazod"
OURS_LAVF = "vodevidedazod (libavformat reader)"
OURS_SHARED = "vodevidedazod (shared reading threads)"
OWN_LOOP = "own read loop"
FLOOR = "bare read loop"
FFMPEG = "ffmpeg CLI"
GST = "gst-launch"


def _mean(values):
    values = [v for v in values if v is not None]
    return statistics.mean(values) if values else None


def _fmt(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def _spread(values, digits=2):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return _fmt(values[0], digits)
    return f"{_fmt(statistics.mean(values), digits)} ({_fmt(min(values), digits)}–{_fmt(max(values), digits)})"


def summarise(measurements):
    """Per (count, tool): means over the rounds, and every stop latency."""
    table = {}
    for m in measurements:
        row = table.setdefault((m["count"], m["tool"]), {"runs": []})
        row["runs"].append(m)
    for row in table.values():
        runs = row["runs"]
        row["cpu"] = _mean(r["cpu_per_recording_minute"] for r in runs)
        row["cpu_values"] = [r["cpu_per_recording_minute"] for r in runs]
        row["rss"] = _mean(r["rss_per_recording"] for r in runs)
        row["pss"] = _mean(r["pss_per_recording"] for r in runs)
        row["threads"] = _mean(r["threads_per_recording"] for r in runs)
        row["files_open"] = _mean(r["files_open_per_recording"] for r in runs)
        row["latencies"] = sorted(x for r in runs for x in r["stop_ms"] if x is not None)
        row["stop_all"] = [r["stop_all_ms"] for r in runs if r["stop_all_ms"] is not None]
        row["camera"] = _mean(r["camera_cores"] for r in runs)
        row["camera_busiest"] = max(r["camera_busiest_thread_cores"] for r in runs)
        row["busy"] = _mean(r["machine"]["busy_cores"] for r in runs)
        row["loadavg"] = _mean(r["machine"]["loadavg"] for r in runs)
    return table


def _ratio(a, b):
    return None if a is None or not b else a / b


def cost_table(table, counts, tools):
    lines = ["| N | tool | CPU-s / recording / min | × ours | RSS MiB / rec | × ours | PSS MiB / rec "
             "| threads / rec | open files / rec | stop → finished ms (median / max) "
             "| stop all → last finished ms | camera cores (busiest thread) | machine busy cores, loadavg |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for n in counts:
        ours = table.get((n, OURS), {})
        for tool in tools:
            row = table.get((n, tool))
            if not row:
                continue
            lat = row["latencies"]
            stop = f"{statistics.median(lat):.0f} / {max(lat):.0f}" if lat else "-"
            lines.append(
                f"| {n} | {tool} | {_spread(row['cpu_values'], 3)} | {_fmt(_ratio(row['cpu'], ours.get('cpu')))} "
                f"| {_fmt(row['rss'] / MIB, 1)} | {_fmt(_ratio(row['rss'], ours.get('rss')))} "
                f"| {_fmt(row['pss'] / MIB, 1)} | {_fmt(row['threads'], 1)} | {_fmt(row['files_open'], 2)} "
                f"| {stop} | {_spread(row['stop_all'], 0)} "
                f"| {_fmt(row['camera'])} ({_fmt(row['camera_busiest'])}) "
                f"| {_fmt(row['busy'], 1)}, {_fmt(row['loadavg'], 1)} |")
    return "\n".join(lines)


def sync_table(measurements, counts):
    """Ours: the sync calls and their rounds per second, the CPU of the thread that makes
    them, and the stops, per N (means over the rounds)."""
    lines = ["| N | syncs / s (fdatasync + fsync) | write-outs / s | rounds / s | round ms (median / max) "
             "| share of the window in rounds | syncing thread CPU ms / s | per recording µs / s "
             "| stop → \"end\" ms median | stop all ms |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for n in counts:
        rows = [m for m in measurements if m["tool"] == OURS and m["count"] == n and "syncs" in m]
        if not rows:
            continue
        s = {k: _mean([m["syncs"][k] for m in rows]) for k in rows[0]["syncs"]}
        stops = [ms for m in rows for ms in m.get("stop_ms", []) if ms is not None]
        stop_all = _mean([m["stop_all_ms"] for m in rows if m.get("stop_all_ms") is not None])
        lines.append(
            f"| {n} | {s['syncs_per_s']:.0f} | {s['write_outs_per_s']:.0f} | {s['rounds_per_s']:.1f} "
            f"| {s['round_ms_median']:.1f} / {s['round_ms_max']:.1f} | {100 * s['busy_share']:.1f} % "
            f"| {s['thread_cpu_ms_per_s']:.1f} | {1000 * s['thread_cpu_ms_per_s'] / n:.0f} "
            f"| {_fmt(statistics.median(stops), 0) if stops else '-'} | {_fmt(stop_all, 0)} |")
    return "\n".join(lines)


def file_table(checks, segment):
    """checks: tool -> list of file-check summaries (one per measurement)."""
    lines = [f"| tool | files | key frame at pts 0 | largest first pts s | segment s (target {segment}) "
             "| frames decoded | cuts | lost at cuts | repeated at cuts | lost / repeated inside files "
             "| unreadable marker |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for tool, summaries in checks.items():
        total = {k: sum(s.get(k, 0) for s in summaries) for k in
                 ("files", "unreadable", "key_at_pts0", "first_files", "first_files_key_at_pts0",
                  "frames", "cuts", "lost_at_cuts",
                  "repeated_at_cuts", "lost_inside", "repeated_inside", "invalid_markers")}
        first_pts = max((s["first_pts_max"] for s in summaries), default=0)
        means = [s["segment_mean"] for s in summaries if "segment_mean" in s]
        lows = [s["segment_min"] for s in summaries if "segment_min" in s]
        highs = [s["segment_max"] for s in summaries if "segment_max" in s]
        seg = f"{statistics.mean(means):.2f} ({min(lows):.2f}–{max(highs):.2f})" if means else "-"
        unreadable = f" ({total['unreadable']} unreadable)" if total["unreadable"] else ""
        lines.append(
            f"| {tool} | {total['files']}{unreadable} | {total['key_at_pts0']} of {total['files']} "
            f"({total['first_files_key_at_pts0']} of {total['first_files']} first files) "
            f"| {first_pts:.3f} | {seg} | {total['frames']} | {total['cuts']} | {total['lost_at_cuts']} "
            f"| {total['repeated_at_cuts']} | {total['lost_inside']} / {total['repeated_inside']} "
            f"| {total['invalid_markers']} |")
    return "\n".join(lines)


def target_lines(table, counts, checks):
    """How ours stands against each target; informative only, nothing is asserted."""
    lines = []

    def verdict(ok):
        return "met" if ok else "MISSED"

    for n in counts:
        ours = table.get((n, OURS))
        if not ours or ours["cpu"] is None:
            continue
        floor, ffmpeg, gst = (table.get((n, t), {}).get("cpu") for t in (FLOOR, FFMPEG, GST))
        lavf = table.get((n, OURS_LAVF), {})
        parts = []
        if floor:
            parts.append(f"{ours['cpu'] / floor:.2f} × floor ({verdict(ours['cpu'] <= 0.5 * floor)}: ≤ 0.5)")
        if lavf.get("cpu"):
            parts.append(f"{ours['cpu'] / lavf['cpu']:.2f} × ours with libavformat's reader")
        if lavf.get("rss"):
            parts.append(f"memory {ours['rss'] / lavf['rss']:.2f} × with libavformat's reader "
                         f"({verdict(ours['rss'] <= lavf['rss'] * 1.05)}: ≤ 1)")
        if ffmpeg:
            parts.append(f"{ours['cpu'] / ffmpeg:.2f} × ffmpeg CLI ({verdict(ours['cpu'] <= ffmpeg)}: ≤ 1)")
        if gst:
            parts.append(f"{ours['cpu'] / gst:.2f} × gst-launch ({verdict(ours['cpu'] <= 0.5 * gst)}: ≤ 0.5)")
        ffmpeg_rss = table.get((n, FFMPEG), {}).get("rss")
        if ffmpeg_rss:
            parts.append(f"memory {ours['rss'] / ffmpeg_rss:.3f} × one ffmpeg"
                         + (f" ({verdict(ours['rss'] <= ffmpeg_rss / 10)}: ≤ 0.1)" if n == 32 else ""))
        lines.append(f"- N={n}: CPU " + ", ".join(parts))
    ours_rows = [(n, table[(n, OURS)]) for n in counts if (n, OURS) in table and table[(n, OURS)]["cpu"]]
    if len(ours_rows) > 1:
        (n0, first), (n1, last) = ours_rows[0], ours_rows[-1]
        growth = last["cpu"] / first["cpu"]
        lines.append(f"- flat cost: CPU per recording at N={n1} is {growth:.2f} × N={n0} "
                     f"({verdict(growth <= 1.10)}: ≤ 1.10), memory per recording "
                     f"{last['rss'] / first['rss']:.2f} ×")
    latencies = sorted(x for (n, tool), row in table.items() if tool == OURS for x in row["latencies"])
    if latencies:
        median = statistics.median(latencies)
        lines.append(f"- stop → \"end\": median {median:.0f} ms over {len(latencies)} stops "
                     f"({verdict(median < 100)}: < 100 ms)")
    for n in counts:
        stop_all = table.get((n, OURS), {}).get("stop_all")
        if n >= 512 and stop_all:
            lines.append(f"- stop of all {n}: {max(stop_all):.0f} ms at most ({verdict(max(stop_all) <= 1000)}: ≤ 1 s)")
    ours_checks = checks.get(OURS)
    if ours_checks:
        lost = sum(s["lost_at_cuts"] + s["repeated_at_cuts"] for s in ours_checks)
        files = sum(s["files"] for s in ours_checks)
        good = sum(s["key_at_pts0"] for s in ours_checks)
        lines.append(f"- frames lost or repeated at cuts: {lost} ({verdict(lost == 0)}: 0)")
        lines.append(f"- files starting with a keyframe at pts 0: {good} of {files} ({verdict(good == files)})")
    return "\n".join(lines)
