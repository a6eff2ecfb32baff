#!/bin/bash
# The installed unit under a live service manager, booted in namespaces of its own: vdz-record
# is active only once it says it is ready, pings the watchdog, records, reloads on
# `systemctl reload` without a restart, stops cleanly with its last file, and its lines read
# well in the journal. Exits 77 (skipped) where no service manager can boot here.
#   live_service.sh CMAKE BUILD_DIR TEST_CAMERA
set -u
cmake=$1 build=$2 camera=$3
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $*"; exit 77; }
fail() {
  echo "FAILED: $*"
  [ -z "${manager:-}" ] || { echo "--- journal"; ns journalctl --no-pager -o short-monotonic | tail -40; }
  exit 1
}

[ "$(id -u)" = 0 ] || skip "needs root for namespaces"
for tool in unshare nsenter /lib/systemd/systemd; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
unshare --pid --fork --mount --uts --propagation private --mount-proc true 2>/dev/null || skip "no namespaces here"

tmp=$(mktemp -d)
# Installed as a package would be, for a prefix in the manager's own /run (staged here, moved
# there at its boot): the build folder may lie under /tmp, which the manager's namespace and
# the unit's PrivateTmp both hide.
prefix=/run/vdz-install
manager=
camera_pid=
cleanup() {
  # The manager is its PID namespace's first process: killing it ends everything inside.
  [ -n "$manager" ] && kill -9 "$manager" 2>/dev/null
  [ -n "$camera_pid" ] && kill "$camera_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

ns() { nsenter -t "$manager" -m -p -- "$@"; }
property() { ns systemctl show vdz-record -p "$1" --value; }
journal() { ns journalctl -t vdz-record --no-pager -o cat; }
# wait_for SECONDS COMMAND...: until COMMAND succeeds
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

DESTDIR=$tmp/staged "$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "cannot install into $prefix"; }
unit=$tmp/staged$prefix/lib/systemd/system/vdz-record.service
# A build against an FFmpeg of its own (under a home folder or /tmp, which the unit hides)
# takes it along as a package bundling its FFmpeg would.
bundled=$prefix/lib/vdz-ffmpeg
for lib in $(ldd "$tmp/staged$prefix/bin/vdz-record" | awk '$3 ~ "^/" && $3 !~ "^/(usr/)?lib(32|64)?/" && $1 !~ /^vodevidedazod/ {print $3}'); do
  mkdir -p "$tmp/staged$bundled" && cp -L "$lib" "$tmp/staged$bundled/" || fail "cannot bundle $lib"
done

"$camera" --port 0 --marker >"$tmp/camera.out" 2>&1 &
camera_pid=$!
wait_for 10 grep -q '^READY ' "$tmp/camera.out" || fail "the test camera did not start"
port=$(awk '/^READY /{print $2}' "$tmp/camera.out")

mkdir -p "$tmp/units/vdz-record.service.d"
printf '[Unit]\nDescription=vdz-record under a live service manager\nWants=systemd-journald.service vdz-record.service\n' \
  >"$tmp/units/vdz-test.target"
# The unit as installed, but for where the command and its config are, and no status page
# (its port may be taken on a shared machine).
sed -e "s|^ExecStart=[^ ]*|ExecStart=$prefix/bin/vdz-record|" -e 's|--config /etc/vodevidedazod/cameras.yaml|--config /run/units/cameras.yaml|' \
  -e 's| --http [^ ]*||' "$unit" >"$tmp/units/vdz-record.service"
# A watchdog short enough to fire within the test if the pings stopped.
printf '[Service]\nWatchdogSec=3\n' >"$tmp/units/vdz-record.service.d/watchdog.conf"
[ -d "$tmp/staged$bundled" ] &&
  printf '[Service]\nEnvironment="LD_LIBRARY_PATH=%s"\n' "$bundled" >"$tmp/units/vdz-record.service.d/ffmpeg.conf"
# The sanitizers' settings of the test run reach the command the manager starts, their
# suppressions copied to where it can read them (they lie in the checkout); the leak checker
# stops the threads with ptrace, which the unit's system call filter leaves out.
for var in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
  value=${!var:-}
  [ -n "$value" ] || continue
  if [[ $value =~ (^|:)suppressions=([^:]+) ]]; then
    suppressions=${BASH_REMATCH[2]}
    cp "$suppressions" "$tmp/units/$var.supp" || fail "cannot copy $suppressions"
    value=${value/"suppressions=$suppressions"/suppressions=/run/units/$var.supp}
  fi
  printf '[Service]\nEnvironment="%s=%s"\n' "$var" "$value" >"$tmp/units/vdz-record.service.d/$var.conf"
done
[ -n "${ASAN_OPTIONS:-}" ] && printf '[Service]\nSystemCallFilter=@debug\n' >"$tmp/units/vdz-record.service.d/leak-checker.conf"
printf 'cameras:\n  - id: door\n    input: rtsp://127.0.0.1:%s/cam0\n    segment: 2\n' "$port" >"$tmp/units/cameras.yaml"

unshare --pid --fork --mount --uts --propagation private --mount-proc "$here/live_service_boot.sh" "$tmp/units" "$tmp/staged" \
  >"$tmp/boot.log" 2>&1 &
launcher=$!
wait_for 5 pgrep -P $launcher >/dev/null || { cat "$tmp/boot.log"; fail "the service manager did not start"; }
manager=$(pgrep -P $launcher)
booted() { case $(ns systemctl is-system-running 2>/dev/null) in initializing|starting|running|degraded) return 0;; esac; return 1; }
wait_for 30 booted || { cat "$tmp/boot.log"; skip "no service manager boots here"; }

# Ready: Type=notify makes the unit active only after READY=1.
active() { test "$(property ActiveState)" = active; }
if ! wait_for 20 active; then
  # 218, 219, 226: the manager could not set up the unit's sandbox here (capabilities,
  # cgroup, namespaces), which says nothing of the command.
  case $(property ExecMainStatus) in 218|219|226) skip "this machine cannot sandbox the unit";; esac
  fail "not active: $(property ActiveState)/$(property SubState)"
fi
status=$(property StatusText)
[[ $status == "recording 1 camera"* ]] || fail "status text '$status'"
pid=$(property MainPID)

files() { journal | grep -c '^door file recordings/door_[0-9]*\.mp4 '; }
some_file() { test "$(files)" -ge 1; }
wait_for 20 some_file || fail "no file reported"
first=$(journal | awk '/^door file /{print $3; exit}')
ns test -s "/var/lib/vodevidedazod/$first" || fail "$first not in the state directory"
# Confined: its own user, the recordings and their folder for that user and group alone.
[ "$(ns ps -o user= -p "$pid")" = vdz-record ] || fail "runs as $(ns ps -o user= -p "$pid")"
[ "$(ns stat -c '%U %a' "/var/lib/vodevidedazod/$first")" = "vdz-record 640" ] ||
  fail "$first is $(ns stat -c '%U %a' "/var/lib/vodevidedazod/$first")"
[ "$(ns stat -c '%a' /var/lib/vodevidedazod)" = 750 ] || fail "state directory $(ns stat -c '%a' /var/lib/vodevidedazod)"

# Watchdog: well past WatchdogSec, still the same process, never restarted.
sleep 7
[ "$(property NRestarts)" = 0 ] && [ "$(property MainPID)" = "$pid" ] || fail "restarted: $(property NRestarts)"
journal | grep -qi watchdog && fail "watchdog fired"

# Reload: the config reread, the camera untouched, the same process.
ns systemctl reload vdz-record || fail "reload failed"
reloaded() { journal | grep -q '^- reload 0 added, 0 removed, 0 changed, 1 unchanged$'; }
wait_for 10 reloaded || fail "no reload line"
[ "$(property ActiveState)" = active ] && [ "$(property MainPID)" = "$pid" ] || fail "reload restarted the command"
[[ $(property StatusText) == *"(reloaded)"* ]] || fail "status after reload '$(property StatusText)'"

# Stop: the last file closed and reported, the recording ended, a clean exit.
before=$(files)
ns systemctl stop vdz-record || fail "stop failed"
[ "$(property Result)" = success ] && [ "$(property ExecMainStatus)" = 0 ] || fail "stop result $(property Result)/$(property ExecMainStatus)"
[ "$(files)" -gt "$before" ] || fail "no last file at the stop"
journal | grep -q '^door end after .*; stopped$' || fail "no end line"

# The journal stamps each line: ours carry no time of their own.
journal | grep -E '^\[?[0-9]{4}-[0-9]{2}-[0-9]{2}' && fail "lines carry their own time stamps"
echo "passed: ready, watchdog, $(files) files, reload, stop"
