#!/bin/sh
# First process of fresh PID, mount and UTS namespaces: hides this machine's /run, /tmp and
# the service's state directory behind tmpfs, then becomes the service manager, knowing only
# the units in UNITS and the journal's own (nothing of the machine's boot runs). STAGED is an
# install staged for a prefix under /run (DESTDIR=STAGED), put in place here.
#   live_service_boot.sh UNITS STAGED
set -eu
mount -t tmpfs tmpfs /run
mkdir /run/units
cp -R "$1"/. /run/units/
cp -R "$2"/run/. /run/
mount -t tmpfs tmpfs /tmp
# The service's user, as the install makes it, in this namespace's own copy of the user
# database (the machine's is left as it is).
if ! getent passwd vdz-record >/dev/null; then
  mkdir /run/users-db
  uid=$(awk -F: '{used[$3]=1} END {u=899; while (u in used) u--; print u}' /etc/passwd)
  gid=$(awk -F: '{used[$3]=1} END {g=899; while (g in used) g--; print g}' /etc/group)
  { cat /etc/passwd; echo "vdz-record:x:$uid:$gid::/var/lib/vodevidedazod:/usr/sbin/nologin"; } >/run/users-db/passwd
  { cat /etc/group; echo "vdz-record:x:$gid:"; } >/run/users-db/group
  mount --bind /run/users-db/passwd /etc/passwd
  mount --bind /run/users-db/group /etc/group
fi
mkdir -p /var/lib/vodevidedazod
mount -t tmpfs tmpfs /var/lib/vodevidedazod
for unit in systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket; do
  cp /lib/systemd/system/$unit /run/units/
done
# No audit in a namespace.
sed -i 's/ systemd-journald-audit.socket//g' /run/units/systemd-journald.service
exec env container=vdz-test SYSTEMD_UNIT_PATH=/run/units /lib/systemd/systemd --system \
  --unit=vdz-test.target --show-status=0
