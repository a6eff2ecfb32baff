#!/usr/bin/env bash
# Builds a minimal shared FFmpeg from a Debian release's source package, so the project can be
# built and tested against that release's API as well.
#
#   prefix=$(scripts/build-ffmpeg.sh bullseye | tail -n1)   # FFmpeg 4.3, libavformat 58
#   prefix=$(scripts/build-ffmpeg.sh trixie | tail -n1)     # FFmpeg 7.1, libavformat 61
#   cmake -S . -B build/other -DCMAKE_PREFIX_PATH="$prefix"
#
# Options: --prefix DIR (default $VDZ_FFMPEG4_PREFIX / $VDZ_FFMPEG7_PREFIX, else
#          ~/.cache/vodevidedazod/ffmpeg4-<hash> / ffmpeg7-<hash>, the hash naming what the
#          build holds), --jobs N, --keep-work (leave the work folder for inspection),
#          --force (rebuild).
# The prefix is only rebuilt when its stamp differs from the configure line in here, so a
# rerun is a no-op. Progress goes to stderr; stdout carries only the prefix, last.
# apt runs on a private state (own sources, lists and cache), so root is not needed;
# the mirror comes from the system's apt configuration and signatures are checked as usual.
set -euo pipefail

package=ffmpeg
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

log() { printf 'build-ffmpeg: %s\n' "$*" >&2; }
die() { printf 'build-ffmpeg: error: %s\n' "$*" >&2; exit 1; }

usage() {
  sed -n '2,15s/^# \{0,1\}//p' "$0" >&2
  exit "${1:-0}"
}

suite=
prefix=
jobs=$(nproc 2>/dev/null || echo 2)
keep_work=0
force=0
while [ $# -gt 0 ]; do
  case $1 in
    bullseye|trixie) suite=$1; shift ;;
    --prefix) [ $# -ge 2 ] || die "--prefix needs a directory"; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#*=}; shift ;;
    --jobs|-j) [ $# -ge 2 ] || die "--jobs needs a number"; jobs=$2; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    --keep-work) keep_work=1; shift ;;
    --force) force=1; shift ;;
    -h|--help) usage 0 ;;
    *) log "unknown argument: $1"; usage 2 ;;
  esac
done
[ -n "$suite" ] || { log "which release? bullseye or trixie"; usage 2; }

# Per release: the FFmpeg it must hold, the cache folder's name and its environment override.
case $suite in
  bullseye) expect_version='4.*'; name=ffmpeg4; prefix=${prefix:-${VDZ_FFMPEG4_PREFIX:-}} ;;  # Debian 11: 4.3.x, lavf 58
  trixie)   expect_version='7.1*'; name=ffmpeg7; prefix=${prefix:-${VDZ_FFMPEG7_PREFIX:-}} ;; # Debian 13: 7.1.x, lavf 61
esac
# What the build holds. The default cache folder is named after it, so checkouts that want
# different builds keep one each instead of rebuilding each other's.
# shellcheck disable=SC2054  # the commas belong to configure's lists
feature_args=(
  --enable-shared --disable-static --enable-rpath
  --disable-programs --disable-doc
  --disable-autodetect --enable-pthreads
  --disable-x86asm
  --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc
  --disable-everything
  --enable-network
  --enable-gnutls
  --enable-protocol=file,tcp,udp,rtp,http,tls
  --enable-demuxer=rtsp,sdp,rtp,mov,matroska,h264,hevc,mpegts,aac
  --enable-muxer=mp4,mov
  --enable-parser=h264,hevc,aac,opus
  --enable-bsf=aac_adtstoasc,h264_mp4toannexb,hevc_mp4toannexb,extract_extradata
  --enable-decoder=h264,hevc,aac,opus,pcm_alaw,pcm_mulaw
  --enable-encoder=aac
)
features_hash=$(printf '%s\n' "${feature_args[@]}" | sha256sum | cut -c1-8)
prefix=${prefix:-${XDG_CACHE_HOME:-${HOME:?HOME is not set; pass --prefix}/.cache}/vodevidedazod/$name-$features_hash}
[ -n "$prefix" ] || die "empty prefix"
case $jobs in ''|*[!0-9]*|0) die "--jobs wants a positive number, got '$jobs'" ;; esac
prefix=$(realpath -m -- "$prefix")
[ "$prefix" != / ] || die "refusing to use / as prefix"

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
checkout=$(git -C "$script_dir" rev-parse --show-toplevel 2>/dev/null || dirname "$script_dir")
checkout=$(realpath -m -- "$checkout")
inside_checkout() { case "$1/" in "$checkout"/*) return 0 ;; esac; return 1; }
inside_checkout "$prefix" && die "prefix $prefix is inside the checkout $checkout; pick one outside it"

configure_args=(--prefix="$prefix" "${feature_args[@]}")
stamp_text="source: $package from Debian $suite
configure: ${configure_args[*]}"
stamp_name=.vdz-$name-stamp
stamp=$prefix/$stamp_name

is_current() {
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ] &&
    [ -f "$prefix/lib/pkgconfig/libavformat.pc" ]
}

if [ "$force" -eq 0 ] && is_current; then
  log "up to date: $prefix"
  printf '%s\n' "$prefix"
  exit 0
fi

# Never wipe a folder this script did not fill.
if [ -d "$prefix" ] && [ ! -f "$stamp" ] && [ -n "$(ls -A -- "$prefix")" ]; then
  die "$prefix exists, is not empty and was not made by this script; remove it or pass another --prefix"
fi

mkdir -p -- "$(dirname "$prefix")"
exec 9>"$prefix.lock"
if ! flock -n 9; then
  log "another build into $prefix is running; waiting for it"
  flock 9
fi
# The run that held the lock may just have finished the same build.
if [ "$force" -eq 0 ] && is_current; then
  log "up to date: $prefix"
  printf '%s\n' "$prefix"
  exit 0
fi

command -v apt-get >/dev/null || die "apt-get not found; this script needs a Debian system"
command -v dpkg-source >/dev/null || die "dpkg-source not found; install dpkg-dev (part of build-essential)"
if ! command -v make >/dev/null || ! command -v cc >/dev/null; then
  die "make and a C compiler are needed (build-essential)"
fi
[ -r "$keyring" ] || die "$keyring missing; install debian-archive-keyring"

work=$(mktemp -d "${TMPDIR:-/tmp}/vdz-$name.XXXXXX")
inside_checkout "$(realpath -m -- "$work")" && { rm -rf -- "$work"; die "TMPDIR is inside the checkout"; }
# apt's download helper runs as _apt when we are root; let it reach its partial folders.
chmod 755 "$work"
buildlog=$work/build.log
: >"$buildlog"
finish() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    if [ -s "$buildlog" ]; then
      log "last lines of $buildlog:"
      tail -n 30 "$buildlog" | sed 's/^/  | /' >&2
    fi
    log "failed (exit $rc); work folder kept: $work"
  elif [ "$keep_work" -eq 1 ]; then
    log "work folder kept: $work"
  else
    rm -rf -- "$work"
  fi
  rm -rf -- "$prefix.new.$$"
}
trap finish EXIT

# Run a step with its output in the log; a failure ends the script through set -e.
step() {
  printf '\n==> %s\n' "$*" >>"$buildlog"
  "$@" >>"$buildlog" 2>&1 </dev/null
}

# The main Debian archive as the system's apt knows it: the entry whose suite is the
# system's own release (not -updates or -security), component main.
# shellcheck disable=SC2016  # $(…) are apt's own format fields
find_mirror() {
  local codename uri=
  # shellcheck source=/dev/null
  codename=$(. /etc/os-release 2>/dev/null && printf '%s' "${VERSION_CODENAME:-}")
  if [ -n "$codename" ]; then
    uri=$(apt-get indextargets --no-release-info --format '$(REPO_URI)' \
            "Release: $codename" "Component: main" 2>/dev/null | head -n1)
  fi
  if [ -z "$uri" ]; then
    uri=$(apt-get indextargets --no-release-info --format '$(RELEASE) $(COMPONENT) $(REPO_URI)' 2>/dev/null |
            awk '$1 !~ /-/ && $2 == "main" { print $3; exit }')
  fi
  printf '%s' "$uri"
}

mirror=$(find_mirror)
[ -n "$mirror" ] || die "no Debian main archive found in the system's apt sources (apt-get indextargets)"
log "mirror from apt configuration: $mirror"

apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
printf 'deb-src [signed-by=%s] %s %s main\n' "$keyring" "$mirror" "$suite" >"$apt_dir/sources.list"
apt_opts=(
  -o Dir::Etc::sourcelist="$apt_dir/sources.list"
  -o Dir::Etc::sourceparts=-
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  -o Dir::State::status=/dev/null
  -o Dir::Etc::preferences=/dev/null
  -o Dir::Etc::preferencesparts=-
  -o APT::Get::Only-Source=true
)

log "fetching the $suite source index"
step apt-get -q "${apt_opts[@]}" update ||
  die "apt-get update on $mirror $suite failed (network, mirror or signature problem)"
# apt-get update exits 0 even when a signature fails; a missing index shows it.
ls "$apt_dir"/lists/*_dists_"${suite}"_InRelease >/dev/null 2>&1 ||
  ls "$apt_dir"/lists/*_dists_"${suite}"_Release.gpg >/dev/null 2>&1 ||
  die "no verified Release file for $suite from $mirror (trixie's keys need debian-archive-keyring 2023.3+deb12u2 or newer: scripts/setup.sh)"
ls "$apt_dir"/lists/*_dists_"${suite}"_main_source_Sources* >/dev/null 2>&1 ||
  die "no Sources index for $suite/main from $mirror"

src_dir=$work/src
mkdir -p "$src_dir"
# apt-get source downloads into the current folder; as root it does so as _apt.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$src_dir"; fi
log "downloading and unpacking the $package source package"
(cd "$src_dir" && step apt-get -q "${apt_opts[@]}" source "$package/$suite") ||
  die "apt-get source $package/$suite failed"
tree=$(find "$src_dir" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n1)
if [ -z "$tree" ] || [ ! -x "$tree/configure" ]; then die "no unpacked source tree in $src_dir"; fi
version=${tree##*/"$package"-}
# shellcheck disable=SC2254  # the pattern is meant to match
case $version in $expect_version) ;; *) die "expected an FFmpeg $expect_version source from $suite, got $version" ;; esac
log "source: $package $version (Debian $suite)"

build_dir=$work/build
mkdir -p "$build_dir"
log "configuring"
(cd "$build_dir" && step "$tree/configure" "${configure_args[@]}") || die "configure failed"
log "building with $jobs jobs"
step make -C "$build_dir" -j"$jobs" || die "make failed"
stage=$work/stage
step make -C "$build_dir" install DESTDIR="$stage" || die "make install failed"
[ -f "$stage$prefix/lib/pkgconfig/libavformat.pc" ] || die "install left no libavformat.pc"

# Swap the finished tree in whole, so an interrupted run never leaves a half prefix.
new=$prefix.new.$$
rm -rf -- "$new"
cp -a -- "$stage$prefix" "$new"
printf '%s\n' "$version" >"$new/.vdz-$name-version"
printf '%s\n' "$stamp_text" >"$new/$stamp_name"
rm -rf -- "$prefix"
mv -- "$new" "$prefix"

log "installed $package $version into $prefix"
printf '%s\n' "$prefix"
