#!/usr/bin/env bash
# Installs a build into a temporary prefix, builds the C example through pkg-config and the
# C++ example through find_package against it, and runs both against the test camera.
#
#   installed_package.sh BUILD_DIR SOURCE_DIR TEST_CAMERA SANITIZE CMAKE CC PKG_CONFIG
set -euo pipefail
build=$1 source=$2 test_camera=$3 sanitize=$4 cmake=$5 cc=$6 pkg_config=$7

if [ -n "$sanitize" ]; then
  echo "skipped: a sanitizer build's library needs the sanitizer runtime loaded first"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name vodevidedazod.pc)
[ -n "$pc" ] || fail "no vodevidedazod.pc installed"
[ -f "$(dirname "$pc")/../vodevidedazod.so" ] || fail "the library is not next to the pkgconfig directory"
# The unit starts the command of the prefix it was installed into, not of the configured one.
unit=$work/prefix/lib/systemd/system/vdz-record.service
[ -x "$work/prefix/bin/vdz-record" ] || fail "no bin/vdz-record installed"
grep -q "^ExecStart=$work/prefix/bin/vdz-record " "$unit" || fail "the unit starts $(grep '^ExecStart=' "$unit")"

# pkg-config: the header alone, no FFmpeg headers; an rpath as a host in its own prefix needs.
export PKG_CONFIG_PATH=$(dirname "$pc")
"$cc" -std=c11 -Wall -Wextra -Werror -pthread "$source/examples/c/record_camera.c" -o "$work/record_camera" \
  $("$pkg_config" --cflags --libs vodevidedazod) -Wl,-rpath,"$("$pkg_config" --variable=libdir vodevidedazod)"

# find_package: the imported target vodevidedazod::vodevidedazod.
"$cmake" -S "$source/examples/cpp" -B "$work/cpp" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$work/cpp.log" 2>&1 || { cat "$work/cpp.log"; fail "configure"; }
"$cmake" --build "$work/cpp" >>"$work/cpp.log" 2>&1 || { cat "$work/cpp.log"; fail "build"; }

# Both hosts must load the installed library, not the build's.
for host in "$work/record_camera" "$work/cpp/record_cameras"; do
  # Not grep -q: it would leave ldd writing into a closed pipe, which pipefail reports.
  ldd "$host" | grep "$work/prefix/.*vodevidedazod.so" >/dev/null || { ldd "$host"; fail "$host does not load the installed library"; }
done

# The camera exits when this script's end of its stdin closes, however the script ends.
coproc CAMERA { exec "$test_camera" --port 0 --paths 2 --exit-with-stdin 2>"$work/camera.log"; }
read -r -t 10 ready port <&"${CAMERA[0]}" || fail "the test camera did not start: $(cat "$work/camera.log")"
[ "$ready" = READY ] || fail "unexpected camera output: $ready $port"
url=rtsp://127.0.0.1:$port

count() { grep -c "$1" "$2" || true; }

"$work/record_camera" "$url/cam0" "$work/c" 3 >"$work/c.out" || { cat "$work/c.out"; fail "C host on the camera"; }
[ "$(count '^cam file ' "$work/c.out")" -ge 1 ] || { cat "$work/c.out"; fail "C host: no file"; }
[ "$(count '^cam end ' "$work/c.out")" -eq 1 ] || { cat "$work/c.out"; fail "C host: not one end"; }
[ "$(grep '^cam ' "$work/c.out" | tail -n1 | cut -d' ' -f2)" = end ] || { cat "$work/c.out"; fail "C host: end not last"; }
for file in $(sed -n 's/^cam file //p' "$work/c.out"); do
  [ -s "$file" ] || fail "C host: reported file $file is missing or empty"
done

status=0
"$work/record_camera" rtsp://127.0.0.1:1/nothing "$work/unreachable" 10 >"$work/u.out" || status=$?
[ "$status" -eq 1 ] || { cat "$work/u.out"; fail "C host on an unreachable camera exited $status"; }
# The library's own message ("Could not open input file.") shares stdout.
[ "$(grep '^cam ' "$work/u.out")" = "cam end err, exception end ..." ] || { cat "$work/u.out"; fail "C host: unreachable"; }

"$work/cpp/record_cameras" 2 "$work/cpp-recordings" "$url/cam0" "$url/cam1" >"$work/cpp.out" \
  || { cat "$work/cpp.out"; fail "C++ host on the camera"; }
for id in cam0 cam1; do
  [ "$(count "^$id file " "$work/cpp.out")" -ge 1 ] || { cat "$work/cpp.out"; fail "C++ host: no file of $id"; }
  [ "$(count "^$id end " "$work/cpp.out")" -eq 1 ] || { cat "$work/cpp.out"; fail "C++ host: not one end of $id"; }
done
echo "installed package: pkg-config and find_package hosts built and recorded"
