#!/bin/bash
# Runs inside the clean root (install_test.sh), in two phases:
#   install: installs the packages with apt-get from a local repository in their older version
#            (/tmp/repos/old), upgrades them from another (/tmp/repos/new) as apt upgrades any
#            package, checks what they put where, then installs what booting the root needs
#            (boot_check.sh runs the services there);
#   purge:   purges the packages and checks that nothing of ours is left.
# /tmp/versions holds the older version and the build's. Exit 77: no registry.
set -uo pipefail
phase=${1:-install}
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
failures=0
bad() { echo "FAILED: $*"; failures=$((failures + 1)); }
expect() {  # expect <what> <wanted> <got>
  [ "$2" = "$3" ] || bad "$1: wanted \"$2\", got \"$3\""
}
mode_of() { stat -c '%a %U %G' "$1" 2>/dev/null || echo missing; }

if [ "$phase" = purge ]; then
  # A purge leaves nothing of ours behind.
  apt-get -q -y purge quillmered quillmere-host quillmere-relay >/tmp/purge.log 2>&1 || { tail -20 /tmp/purge.log; bad "apt-get purge"; }
  # /var/cache/man: man's copies of the pages read (systemd-analyze verify reads the units'), which
  # man-db's daily run deletes once they go a week unread.
  left=$(find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /var/tmp/qm-boot -o -path /var/cache/man \) -prune \
    -o -iname '*quillmere*' -print 2>/dev/null)
  [ -z "$left" ] || bad "left after the purge: $left"
  getent group quillmere >/dev/null && bad "the group quillmere is left after the purge"
  dpkg-query -W quillmered quillmere-host quillmere-relay >/dev/null 2>&1 && bad "a package is still known to dpkg"
  grep -q "quillmere" /etc/hosts && bad "the hosts file keeps names of ours: $(cat /etc/hosts)"
  [ $failures = 0 ] || exit 1
  echo "the purge left nothing behind"
  exit 0
fi

read -r old new </tmp/versions
ours=(quillmered quillmere-host quillmere-relay)
installed() { dpkg-query -W -f '${Version} ' "${ours[@]}" | sed 's/ $//'; }
# apt-get update, tried three times, 10 s and then 30 s apart (apt tries each file three times too).
update() {
  local wait
  for wait in 10 30 0; do
    if apt-get -q update "$@" >/tmp/update.log 2>&1 && ! grep -q "^Err:" /tmp/update.log; then return 0; fi
    grep -E "^(Err|E):" /tmp/update.log | head -3
    [ $wait = 0 ] || { echo "apt-get update failed; trying again in $wait s"; sleep $wait; }
  done
  return 1
}
echo "deb [trusted=yes] file:/tmp/repos/old ./" >/etc/apt/sources.list.d/local-old.list
update || exit 77
# The manual's index, as a desktop installation has it: man-db indexes each package's pages when
# the package is installed.
apt-get -q -y --no-install-recommends install man-db >/tmp/man-db.log 2>&1 || { tail -10 /tmp/man-db.log; echo "FAILED: apt-get install man-db"; exit 1; }
apt-get -q -y --no-install-recommends install "${ours[@]}" >/tmp/install.log 2>&1 || { tail -30 /tmp/install.log; echo "FAILED: apt-get install"; exit 1; }
expect "the versions installed first" "$old $old $old" "$(installed)"

# What a person has changed or the service has made survives the upgrade byte for byte.
echo "# a person's own line" >>/etc/quillmere-relay/relay.conf
kept=$(find /etc/quillmere-relay /var/lib/quillmere -type f -exec sha256sum {} + | sort)
# The build's packages in a second repository: apt sees them as an upgrade and installs them.
echo "deb [trusted=yes] file:/tmp/repos/new ./" >/etc/apt/sources.list.d/local-new.list
update -o Dir::Etc::sourcelist=sources.list.d/local-new.list -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 ||
  { echo "FAILED: apt-get update of the local repository"; exit 1; }
upgradable=$(apt list --upgradable 2>/dev/null | grep -c "^quillmere.*$new .*upgradable from: $old" || true)
expect "packages apt offers as upgrades" 3 "$upgradable"
apt-get -q -y --no-install-recommends install --only-upgrade "${ours[@]}" >/tmp/upgrade.log 2>&1 ||
  { tail -30 /tmp/upgrade.log; echo "FAILED: apt-get upgrade"; exit 1; }
grep -q "^3 upgraded, 0 newly installed" /tmp/upgrade.log || bad "apt did not upgrade the three: $(grep upgraded /tmp/upgrade.log)"
expect "the versions after the upgrade" "$new $new $new" "$(installed)"
expect "files kept by the upgrade" "$kept" "$(find /etc/quillmere-relay /var/lib/quillmere -type f -exec sha256sum {} + | sort)"
echo "installed $old, then upgraded by apt to $new"

# The programs run.
expect "quillmered --version" "quillmered $new" "$(quillmered --version 2>&1)"
expect "quillmere-relay --version" "quillmere-relay $new" "$(quillmere-relay --version 2>&1)"
expect "quillmere-host --version" "quillmere-host $new" "$(quillmere-host --version 2>&1)"
expect "quillmered --check-config" "ok: 0 paired devices, role auto; relay not answered; 0 of the owner's own" \
  "$(quillmered --check-config /tmp/peers.json 2>&1)"
quillmere-relay --help >/dev/null 2>&1 || bad "quillmere-relay --help"

# Files and modes where the packages say.
expect "group quillmere" "quillmere" "$(getent group quillmere | cut -d: -f1)"
expect "/var/lib/quillmere" "2770 root quillmere" "$(mode_of /var/lib/quillmere)"
expect "/run/quillmere" "750 root quillmere" "$(mode_of /run/quillmere)"
expect "/var/log/quillmered.log" "640 root quillmere" "$(mode_of /var/log/quillmered.log)"
for f in /usr/sbin/quillmered /usr/bin/quillmere-host /usr/bin/quillmere-send /usr/bin/quillmere-presence \
         /usr/bin/quillmere-relay /usr/lib/quillmere/quillmere-install-update; do
  expect "$f" "755 root root" "$(mode_of $f)"
done
for f in /lib/systemd/system/quillmered.service /lib/systemd/system/quillmere-relay.service \
         /usr/lib/sysusers.d/quillmered.conf /usr/lib/tmpfiles.d/quillmered.conf \
         /etc/quillmere-relay/relay.conf /usr/share/applications/app.quillmere.host.desktop \
         /usr/share/icons/hicolor/scalable/apps/quillmere-host.svg \
         /usr/share/polkit-1/actions/app.quillmere.host.policy \
         /usr/share/polkit-1/actions/app.quillmere.host.install-update.policy \
         /usr/share/kio/servicemenus/quillmere-send.desktop /usr/share/nemo/actions/quillmere-send.nemo_action \
         /usr/share/nautilus-python/extensions/quillmere_send.py \
         /usr/share/doc/quillmere-relay/examples/deploy/haproxy.cfg \
         /usr/share/doc/quillmered/copyright /usr/share/doc/quillmere-host/changelog.gz \
         /usr/share/man/man8/quillmered.8.gz /usr/share/man/man1/quillmere-relay.1.gz \
         /usr/share/man/man1/quillmere-host.1.gz /usr/share/man/man1/quillmere-send.1.gz \
         /usr/share/man/man1/quillmere-presence.1.gz /usr/share/man/man5/quillmered-peers.json.5.gz \
         /usr/share/man/man5/quillmere-host.conf.5.gz /usr/share/man/man5/quillmere-relay.conf.5.gz \
         /usr/share/doc/quillmered/examples/peers.json /usr/share/doc/quillmere-host/examples/host.conf \
         /usr/share/metainfo/app.quillmere.host.metainfo.xml /usr/share/doc/quillmere-host/NEWS.Debian.gz \
         /usr/share/doc/quillmered/README.Debian /usr/share/doc/quillmere-host/README.Debian \
         /usr/share/doc/quillmere-relay/README.Debian \
         /usr/share/bash-completion/completions/quillmered /usr/share/bash-completion/completions/quillmere-relay; do
  expect "$f" "644 root root" "$(mode_of $f)"
done
for size in 16 22 24 32 48 64 128 256; do
  expect "icon ${size}x${size}" "644 root root" "$(mode_of /usr/share/icons/hicolor/${size}x${size}/apps/quillmere-host.png)"
done
grep -qx "ExecStart=/usr/sbin/quillmered" /lib/systemd/system/quillmered.service || bad "quillmered's ExecStart"
grep -q "^ExecStart=/usr/bin/quillmere-relay " /lib/systemd/system/quillmere-relay.service || bad "the relay's ExecStart"
grep -qx "/etc/quillmere-relay/relay.conf" /var/lib/dpkg/info/quillmere-relay.conffiles || bad "relay.conf is no conffile"
# The daemon is enabled (started too where systemd runs); the relay waits for its certificate.
[ -L /etc/systemd/system/multi-user.target.wants/quillmered.service ] || bad "quillmered.service is not enabled"
[ -e /etc/systemd/system/multi-user.target.wants/quillmere-relay.service ] && bad "quillmere-relay.service is enabled"
# The pages of the files a person edits are in the manual's index, beside the programs'.
expect "man -k quillmere, section 5" "quillmere-host.conf quillmere-relay.conf quillmered-peers.json" \
  "$(man -k -s 5 quillmere 2>&1 | cut -d' ' -f1 | sort | tr '\n' ' ' | sed 's/ $//')"
expect "man -k quillmere, sections 1 and 8" "quillmere-host quillmere-presence quillmere-relay quillmere-send quillmered" \
  "$(man -k -s 1,8 quillmere 2>&1 | cut -d' ' -f1 | sort | tr '\n' ' ' | sed 's/ $//')"
# The daemon's example is a configuration it takes.
expect "quillmered --check-config on the example" "ok: 2 paired devices, role auto; relay not answered; 1 of the owner's own" \
  "$(quillmered --check-config /usr/share/doc/quillmered/examples/peers.json 2>&1)"
grep -qx "MimeType=x-scheme-handler/quillmere-host;" /usr/share/applications/app.quillmere.host.desktop ||
  bad "the desktop entry handles no quillmere-host: links"
# pkexec asks for the update's own action by the install step's installed path.
grep -q ">/usr/lib/quillmere/quillmere-install-update</annotate>" \
  /usr/share/polkit-1/actions/app.quillmere.host.install-update.policy || bad "the update's polkit action names another program"

# The units as systemd reads them, and the pages their Documentation= names.
verify=$(systemd-analyze verify /lib/systemd/system/quillmered.service /lib/systemd/system/quillmere-relay.service 2>&1) ||
  bad "systemd-analyze verify: $verify"
[ -z "$verify" ] || echo "systemd-analyze verify says: $verify"

# What booting the root needs beyond the packages' own dependencies (systemd's init and the
# system bus, which a scheduled restart goes through) and what boot_check.sh uses.
apt-get -q -y --no-install-recommends install systemd-sysv dbus socat iputils-ping >/tmp/boot-install.log 2>&1 ||
  { tail -20 /tmp/boot-install.log; bad "apt-get install of what booting needs"; }

[ $failures = 0 ] || exit 1
echo "all checks passed in the root"
