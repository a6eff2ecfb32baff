#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite.
#
#   scripts/test.sh              every leg, as CI runs it
#   scripts/test.sh LEG...       only these legs
#   scripts/test.sh --clean ...  start each leg from an empty build folder, and remove the
#                                folder again once the leg has passed (as CI runs it: the
#                                legs then never hold more than one build's disk at a time)
#
# Legs: default (Debian's FFmpeg), ffmpeg4 (FFmpeg 4.3 built from Debian's bullseye source),
#       ffmpeg7 (FFmpeg 7.1 from Debian's trixie source),
#       asan (AddressSanitizer + UndefinedBehaviorSanitizer, then the fuzz targets briefly:
#       scripts/fuzz.sh in build/fuzz), tsan (ThreadSanitizer).
# Each leg builds in build/<leg>, the next one while this one is tested (its compiler lines
# go to build/<leg>.build.log, shown in full only if it fails). Extra arguments for ctest
# go after "--".
# A leg fails when any of its steps fails (FFmpeg build, configure, build, tests) or when
# it finds no tests to run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

clean=0
legs=()
ctest_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --clean) clean=1 ;;
    --) shift; ctest_args=("$@"); break ;;
    default|ffmpeg4|ffmpeg7|asan|tsan) legs+=("$1") ;;
    -h|--help) sed -n '/^set -euo/q;2,$p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ ${#legs[@]} -gt 0 ] || legs=(default ffmpeg4 ffmpeg7 asan tsan)

scripts/setup.sh

jobs=$(nproc)
# The tests mostly wait on cameras paced by the clock: two a core, but at least 8 at once.
# On 2 cores that halves their time and still leaves most of a core idle, for the next
# leg's build.
tests_at_once=$(( jobs * 2 > 8 ? jobs * 2 : 8 ))
summary=()
failed=0

# Each leg is built, then tested. While one leg's tests run (they mostly wait on cameras
# paced by the clock), the next leg builds at the lowest CPU and disk priority into a log of
# its own: on 2 cores that hides most of the builds behind the tests.
# Both steps run as processes of their own, where set -e holds: any failing step ends them.
build_leg() {
  set -euo pipefail
  local leg=$1 dir=$root/build/$leg
  # Line tables only: enough for the sanitizers' and a crash's stacks, and a quarter of the
  # disk (a leg with full debug information took 1.1 GB, its sanitizer leg 1.8 GB).
  local cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  case $leg in
    ffmpeg4|ffmpeg7)
      local release major prefix
      case $leg in
        ffmpeg4) release=bullseye major=58 ;;
        ffmpeg7) release=trixie major=61 ;;
      esac
      prefix=$(scripts/build-ffmpeg.sh "$release" | tail -n1)
      [ -n "$prefix" ]
      cmake_args+=(-DCMAKE_PREFIX_PATH="$prefix" -DVDZ_EXPECT_AVFORMAT_MAJOR=$major) ;;
    asan) cmake_args+=(-DVDZ_SANITIZE=address,undefined) ;;
    tsan) cmake_args+=(-DVDZ_SANITIZE=thread) ;;
  esac
  if [ $clean -eq 1 ]; then rm -rf "$dir"; fi
  cmake -S "$root" -B "$dir" "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

test_leg() {
  set -euo pipefail
  local leg=$1 dir=$root/build/$leg
  local ctest_env=()
  case $leg in
    asan) ctest_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
                     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
                     LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp) ;;
    tsan) ctest_env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp) ;;
  esac
  # A test that fails is run once more: the ones paced by live cameras and players can miss
  # a bound on a machine loaded by the other tests. A test that needed it is named in the
  # summary (build/<leg>.reruns), so that none of them goes unseen.
  env "${ctest_env[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$tests_at_once" \
    --repeat until-pass:2 "${ctest_args[@]}" | tee "$dir.ctest.log"
  grep -oE 'Test +#[0-9]+: [^ ]+ \.+\*\*\*(Failed|Timeout|Exception)' "$dir.ctest.log" |
    awk '{print $3}' | sort -u >"$root/build/$leg.reruns" || true
  rm -f "$dir.ctest.log"
  # The camera reader's fuzz targets, a few seconds each over their corpus, with clang's
  # libFuzzer under ASan and UBSan: the sanitizer leg's, where a crash means the same.
  if [ "$leg" = asan ] && [ ${#ctest_args[@]} -eq 0 ]; then
    scripts/fuzz.sh
    if [ $clean -eq 1 ]; then rm -rf "$root/build/fuzz"; fi
  fi
  if [ $clean -eq 1 ]; then rm -rf "$dir"; fi
}

# Free space where the builds and the tests' recordings go, in MiB.
free_mib() { df -Pm "$1" 2>/dev/null | awk 'NR==2 {print $4}'; }
# About what one leg needs at its peak: its build, the tests' recordings and the fuzz corpus.
leg_needs_mib=1500
say_free_disk() {
  local free_build free_tmp free
  free_build=$(free_mib "$root/build") free_tmp=$(free_mib "${TMPDIR:-/tmp}")
  echo "free disk: ${free_build:-?} MiB for build/, ${free_tmp:-?} MiB for ${TMPDIR:-/tmp}"
  for free in "$free_build" "$free_tmp"; do
    if [ -n "$free" ] && [ "$free" -lt $leg_needs_mib ]; then
      echo "warning: less than $leg_needs_mib MiB free; the leg may fail for want of disk" >&2
    fi
  done
}

mkdir -p "$root/build"
build_log() { echo "$root/build/$1.build.log"; }
# Starts the build of leg number $1 in the background; its process id goes to build_pid.
build_pid=
start_build() {
  local leg=${legs[$1]} later=$1
  # Not "if build_leg": inside an if condition bash ignores set -e for the whole function,
  # and a failed step would go on. As a background job it keeps set -e.
  {
    if [ "$later" -gt 0 ]; then
      renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
      ionice -c 3 -p "$BASHPID" 2>/dev/null || true
    fi
    say_free_disk
    build_leg "$leg"
  } >"$(build_log "$leg")" 2>&1 &
  build_pid=$!
}

start_build 0
for i in "${!legs[@]}"; do
  leg=${legs[$i]}
  start=$(date +%s)
  echo "==== leg $leg"
  rm -f "$root/build/$leg.reruns"
  built=0
  if wait "$build_pid"; then built=1; fi
  build_end=$(date +%s)
  # The build's compiler lines in full only when it failed; its warnings always.
  if [ $built -eq 1 ]; then
    grep -E 'warning:|error:' "$(build_log "$leg")" || true
    tail -n1 "$(build_log "$leg")"
  else
    cat "$(build_log "$leg")"
  fi
  if [ $((i + 1)) -lt ${#legs[@]} ]; then start_build $((i + 1)); fi
  result=FAILED
  if [ $built -eq 1 ]; then
    say_free_disk
    test_leg "$leg" &
    if wait $!; then result=passed; rm -f "$(build_log "$leg")"; fi
  fi
  [ $result = passed ] || failed=1
  summary+=("leg $leg: $result in $(( $(date +%s) - start )) s (its build's wait $(( build_end - start )) s)")
  if [ -s "$root/build/$leg.reruns" ]; then
    summary+=("  passed only when run again: $(tr '\n' ' ' <"$root/build/$leg.reruns")")
  fi
done

echo
printf '%s\n' "${summary[@]}"
exit $failed
