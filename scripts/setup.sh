#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the benchmarks need,
# and the npm packages of the players table (tests/players/node_modules).
# Safe to run again: it only calls apt or npm when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  libgtest-dev
  libyaml-cpp-dev libcpp-httplib-dev nlohmann-json3-dev libsystemd-dev prometheus-cpp-dev  # vdz-record
  libgstreamer1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-libav
  glib-networking openssl libgnutls28-dev  # tests: the RTSPS camera, its certificate, its check
  python3 python3-prometheus-client  # tests: /metrics read by a real parser
  chromium chromium-driver  # tests: the status page in a real browser
  # tests/players: the players a file is judged in (Chromium above, through puppeteer-core)
  libvlc-dev vlc-plugin-base mediainfo gstreamer1.0-plugins-base-apps mkvtoolnix
  systemd util-linux  # tests: systemd-analyze reads the unit; a service manager boots in namespaces
  strace linux-perf  # bench/profile
  dpkg-dev debian-archive-keyring  # scripts/build-ffmpeg.sh: apt-get source, signatures (and TLS: libgnutls28-dev)
)
# Oldest version of a package that will do, where an older one is installed but falls short.
declare -A minimum=(
  # The first of Debian 12's with trixie's own keys; trixie is signed with 12's archive key
  # too, but only for as long as Debian chooses to.
  [debian-archive-keyring]=2023.3+deb12u2
)

# Node.js and npm for puppeteer-core: Debian's, unless the machine has them already (a
# Node.js of its own carries its npm, and Debian's npm package would conflict with it).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  elif [ -n "${minimum[$p]:-}" ] &&
       dpkg --compare-versions "$(dpkg-query -W -f='${Version}' "$p")" lt "${minimum[$p]}"; then
    missing+=("$p")  # apt-get install upgrades it
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo env DEBIAN_FRONTEND=noninteractive)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# puppeteer-core at the locked version, into the players table's own folder. It drives the
# system's Chromium and downloads no browser. A copy of the lock file beside what it
# installed says that nothing changed since.
players=$(cd "$(dirname "$0")/../tests/players" && pwd)
stamp=$players/node_modules/.vdz-installed-lock.json
if ! cmp -s "$players/package-lock.json" "$stamp" 2>/dev/null; then
  (cd "$players" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) </dev/null
  cp "$players/package-lock.json" "$stamp"
fi
