#!/usr/bin/env bash
# The main job on the built-in default: records the bundled test camera for about ten seconds
# into ./recordings in 2-second files, printing every report, then lists the files. The
# status page is at http://127.0.0.1:8080/ meanwhile ($VDZ_DEMO_HTTP for another address).
#
#   scripts/demo.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

scripts/setup.sh
cmake -S . -B build/default -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/default -j "$(nproc)" --target vodevidedazod vdz-record test_camera >/dev/null

camera_out=$(mktemp)
build/default/tests/camera/test_camera --port 0 --marker >"$camera_out" &
camera=$!
trap 'kill $camera 2>/dev/null; rm -f "$camera_out"' EXIT
for _ in $(seq 100); do
  grep -q '^READY' "$camera_out" && break
  sleep 0.1
done
port=$(awk '/^READY/ { print $2 }' "$camera_out")
[ -n "$port" ] || { echo "demo: the test camera did not start" >&2; exit 1; }

build/default/tools/vdz-record --id demo --input "rtsp://127.0.0.1:$port/cam0" \
  --prefix recordings/demo --segment 2 --duration "$seconds" --http "${VDZ_DEMO_HTTP:-127.0.0.1:8080}"
