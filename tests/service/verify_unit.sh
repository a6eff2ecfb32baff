#!/bin/sh
# The installed unit as systemd reads it: no warning, the command it starts exists, and its
# confinement scores 2.0 or better ("OK") in systemd-analyze security.
#   verify_unit.sh UNIT BINARY
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$2|" "$1" >"$tmp/vdz-record.service"
out=$(systemd-analyze verify "$tmp/vdz-record.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
for line in Type=notify WatchdogSec=30 'ExecReload=/bin/kill -HUP $MAINPID'; do
  grep -qxF "$line" "$tmp/vdz-record.service" || { echo "no $line"; exit 1; }
done
grep -q '^ExecStart=.* --config /etc/vodevidedazod/cameras.yaml ' "$tmp/vdz-record.service"
score=$(systemd-analyze security --offline=yes "$tmp/vdz-record.service" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || { echo "no security score"; exit 1; }
echo "systemd-analyze security: $score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || { echo "exposure $score is above 2.0"; exit 1; }
