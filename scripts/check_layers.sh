#!/usr/bin/env bash
# The library's folders stack: control -> recorder -> finish -> media -> {mp4, rtsp -> codec}.
# A file may include headers of its own folder and of the folders below it, never of one
# above; only media includes FFmpeg, and mp4, rtsp and codec know neither FFmpeg nor the
# public header's records.
# Prints every include that breaks this; fails if any does.
#
#   scripts/check_layers.sh [SRC]     SRC defaults to src/ of this checkout
#   scripts/check_layers.sh --graph   the folder-to-folder includes, counted
set -euo pipefail
cd "$(dirname "$0")/.."
graph=0
if [ "${1:-}" = --graph ]; then graph=1; shift; fi
src=${1:-src}

# The folders each folder may include, itself aside.
declare -A below=(
  [control]="recorder finish media mp4 rtsp codec"
  [recorder]="finish media mp4 rtsp codec"
  [finish]="media mp4 rtsp codec"
  [media]="mp4 rtsp codec"
  [mp4]=""
  [rtsp]="codec"
  [codec]=""
)

broken=0
declare -A edges=()
while IFS= read -r line; do
  file=${line%%:*}
  header=$(sed -E 's/.*#include [<"]([^>"]+)[>"].*/\1/' <<<"${line#*:}")
  from=${file#"$src"/}
  from=${from%%/*}
  [ -n "${below[$from]+x}" ] || continue
  to=${header%%/*}
  case $header in
    lib*/*) to=ffmpeg ;;
    vodevidedazod.h) to=include ;;
    */*) ;;
    *) continue ;;
  esac
  [ "$to" = "$from" ] && continue
  if [ -z "${below[$to]+x}" ] && [ "$to" != ffmpeg ] && [ "$to" != include ]; then
    continue  # a system header with a folder (sys/..., gtest/...)
  fi
  edges["$from -> $to"]=$(( ${edges["$from -> $to"]:-0} + 1 ))
  if [ "$to" = ffmpeg ]; then
    [ "$from" = media ] && continue
  elif [ "$to" = include ]; then
    [ "$from" != mp4 ] && [ "$from" != rtsp ] && [ "$from" != codec ] && continue
  elif [[ " ${below[$from]} " == *" $to "* ]]; then
    continue
  fi
  echo "$file: $from includes $header"
  broken=1
done < <(grep -rHE '^\s*#\s*include\s*[<"]' "$src" --include='*.cpp' --include='*.h' --include='*.c')

if [ $graph -eq 1 ]; then
  for edge in "${!edges[@]}"; do echo "$edge (${edges[$edge]})"; done | sort
fi
exit $broken
