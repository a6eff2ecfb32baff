#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the benchmarks need,
# and the npm packages of the browser tests and the players table (their node_modules).
# Safe to run again: it only calls apt or npm when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  libgtest-dev
  libyaml-cpp-dev nlohmann-json3-dev libsystemd-dev prometheus-cpp-dev  # vdz-record
  libmicrohttpd-dev libcrypt-dev  # vdz-record: its status server, the log-in's password hashes
  libcpp-httplib-dev openssl  # tests: an HTTP client apart from the server, certificates for TLS
  libgstreamer1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-libav
  glib-networking openssl libgnutls28-dev  # tests: the RTSPS camera, its certificate, its check
  python3 python3-prometheus-client  # tests: /metrics read by a real parser
  chromium nodejs  # tests: the status page in a real browser, driven by puppeteer-core
  # tests/players and the clip tests: the players a file is judged in (Chromium above, through
  # puppeteer-core)
  libvlc-dev vlc-plugin-base mediainfo gstreamer1.0-plugins-base-apps mkvtoolnix
  systemd util-linux  # tests: systemd-analyze reads the unit; a service manager boots in namespaces
  strace linux-perf  # bench/profile
  nettle-dev  # the camera reader: Digest's MD5 (its TLS is GnuTLS, above)
  clang libclang-rt-14-dev  # scripts/fuzz.sh: libFuzzer
  dpkg-dev debian-archive-keyring  # scripts/build-ffmpeg.sh: apt-get source, signatures
)
# Oldest version of a package that will do, where an older one is installed but falls short.
declare -A minimum=(
  # The first of Debian 12's with trixie's own keys; trixie is signed with 12's archive key
  # too, but only for as long as Debian chooses to.
  [debian-archive-keyring]=2023.3+deb12u2
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  elif [ -n "${minimum[$p]:-}" ] &&
       dpkg --compare-versions "$(dpkg-query -W -f='${Version}' "$p")" lt "${minimum[$p]}"; then
    missing+=("$p")  # apt-get install upgrades it
  fi
done
# Some builds of nodejs bring npm along; Debian's has it in a package of its own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo env DEBIAN_FRONTEND=noninteractive)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# puppeteer-core, exactly as locked, in the folder of each test that drives Chromium (the
# status page, the players table), installed again only when its lock changed; it drives
# the system's Chromium and downloads no browser of its own.
for folder in tests/browser tests/players; do
  npm_tests=$(dirname "$0")/../$folder
  lock_sum=$(sha256sum "$npm_tests/package-lock.json" | cut -d' ' -f1)
  if [ "$(cat "$npm_tests/node_modules/.lock-sha256" 2>/dev/null)" != "$lock_sum" ]; then
    (cd "$npm_tests" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) </dev/null
    echo "$lock_sum" > "$npm_tests/node_modules/.lock-sha256"
  fi
done
