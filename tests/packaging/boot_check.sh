#!/bin/bash
# Runs inside the clean root booted by systemd-nspawn (install_test.sh), as a unit started at
# boot: the packages' services under their own units as systemd runs them. quillmered, started
# at boot, brings its tunnel up and carries a ping to a second daemon in a namespace of its own,
# takes a changed peers.json, keeps the hosts file's names, serves its control socket to the
# group (a restart is scheduled through systemd, then cancelled), writes its lines to the journal
# and its log, and explains a failed start in the log the host reads; the relay starts under its
# unit with a certificate. Each unit's exposure stays within its bound. Then the root powers off.
# What it finds goes to /var/tmp/qm-boot/log, the number of failures to /var/tmp/qm-boot/status.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
out=/var/tmp/qm-boot
mkdir -p $out
exec >$out/log 2>&1
set -u
failures=0
bad() { echo "FAILED: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
within() {  # within <seconds> <command...>: whether the command succeeds within that time
  local until=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $until ] && return 1
    sleep 0.2
  done
}
journal() { journalctl -u "$1" -o cat --no-pager 2>/dev/null; }
in_journal() { journal "$1" | grep -qF -- "$2"; }
mode_of() { stat -c '%a %U %G' "$1" 2>/dev/null || echo missing; }
far_daemon=
finish() {
  [ -n "$far_daemon" ] && kill "$far_daemon" 2>/dev/null
  if [ $failures != 0 ]; then
    echo "--- journal of quillmered"; journal quillmered | tail -40
    echo "--- journal of quillmere-relay"; journal quillmere-relay | tail -20
    echo "--- the far daemon"; tail -20 /var/tmp/far/log 2>/dev/null
  fi
  echo "failures: $failures"
  echo $failures >$out/status
  systemctl --no-block poweroff
}
trap finish EXIT

exposure() {  # the overall exposure systemd-analyze security gives the unit
  systemd-analyze security --no-pager "$1" 2>/dev/null | sed -n "s/.*exposure level for $1: \([0-9.]*\).*/\1/p"
}
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && a + 0 <= b + 0) }'; }

# Started at boot, under the unit's sandbox.
within 30 systemctl is-active --quiet quillmered || bad "quillmered is not active: $(systemctl status quillmered --no-pager 2>&1 | tail -5)"
level=$(exposure quillmered.service)
at_most "$level" 4.0 && ok "quillmered's exposure $level" || bad "quillmered's exposure is $level, above 4.0"
journal quillmered | grep -i "seccomp\|bad system call\|operation not permitted" && bad "the sandbox refused the daemon something"

# The tunnel interface, its address and route; the journal has the daemon's own lines, bare,
# and the log the same lines with their time, readable by the group.
within 10 in_journal quillmered "interface qm0 up" || bad "no \"interface qm0 up\" in the journal: $(journal quillmered | tail -5)"
echo "--- journalctl -u quillmered, its first lines:"
journalctl -u quillmered -o short --no-pager 2>/dev/null | head -7
ip -4 addr show dev qm0 | grep -q "inet 10\.77\." && ok "qm0: $(ip -4 -o addr show dev qm0 | awk '{print $4}')" || bad "qm0 has no overlay address: $(ip addr 2>&1)"
ip route show 10.77.0.0/16 | grep -q "dev qm0" || bad "no route to 10.77.0.0/16 through qm0: $(ip route)"
grep -q "quillmered: interface qm0 up$" /var/log/quillmered.log && ok "the log file has the lines" ||
  bad "the log file lacks the daemon's lines: $(tail -5 /var/log/quillmered.log)"
[ "$(mode_of /var/log/quillmered.log)" = "640 root quillmere" ] || bad "the log is $(mode_of /var/log/quillmered.log)"
[ "$(mode_of /run/quillmere)" = "750 root quillmere" ] || bad "/run/quillmere is $(mode_of /run/quillmere)"
[ "$(mode_of /run/quillmere/control.sock)" = "660 root quillmere" ] || bad "the control socket is $(mode_of /run/quillmere/control.sock)"
[ "$(mode_of /var/lib/quillmere)" = "2770 root quillmere" ] || bad "/var/lib/quillmere is $(mode_of /var/lib/quillmere)"

# A member of the group, as Quillmere Host runs, and someone else. The status comes with the
# first housekeeping tick.
within 6 test -s /var/lib/quillmere/status.json || bad "no status.json"
useradd -M -G quillmere alice && useradd -M bob || bad "can't add the test's users"
as_alice() { runuser -u alice -- "$@"; }
status=$(as_alice quillmered status 2>&1)
echo "$status" | grep -q "^This computer: 10\.77\..* on qm0" && ok "quillmered status as a member" || bad "quillmered status: $status"
as_alice tail -c 4096 /var/log/quillmered.log | grep -q "interface qm0 up" || bad "a member can't read the log's end"
runuser -u bob -- cat /var/log/quillmered.log >/dev/null 2>&1 && bad "someone outside the group reads the log"
outside=$(runuser -u bob -- quillmered status 2>&1)
echo "$outside" | grep -qF 'join the group with “sudo adduser $USER quillmere”' &&
  ok "quillmered status outside the group says to join it" || bad "quillmered status outside the group: $outside"

# A second daemon in a network namespace of its own, reached over a veth pair; peers.json,
# written by the member, names it.
own_key=$(grep -o '"public_key": *"[0-9a-f]\{64\}"' /var/lib/quillmere/status.json | head -1 | grep -o '[0-9a-f]\{64\}')
pair=$(quillmered --generate-key)
far_private=$(echo "$pair" | sed -n 's/^private_key //p')
far_public=$(echo "$pair" | sed -n 's/^public_key //p')
mkdir -p /var/tmp/far
printf '%s\n' "$far_private" >/var/tmp/far/key && chmod 600 /var/tmp/far/key
printf '{"peers":[{"name":"Home","public_key":"%s","endpoint":"192.168.77.1:47200"}]}\n' "$own_key" >/var/tmp/far/peers.json
if ip netns add far && ip link add qmv0 type veth peer name qmv1 netns far &&
   ip addr add 192.168.77.1/24 dev qmv0 && ip link set qmv0 up &&
   ip -n far addr add 192.168.77.2/24 dev qmv1 && ip -n far link set qmv1 up && ip -n far link set lo up; then
  ip netns exec far quillmered --dir /var/tmp/far >/var/tmp/far/log 2>&1 &
  far_daemon=$!
else
  bad "can't make the far namespace"
fi
as_alice sh -c "umask 027 && printf '%s\n' '{\"peers\":[{\"name\":\"Studio\",\"public_key\":\"$far_public\",\"endpoint\":\"192.168.77.2:47200\"}]}' >/var/lib/quillmere/peers.json.new && mv /var/lib/quillmere/peers.json.new /var/lib/quillmere/peers.json" ||
  bad "the member can't write peers.json"
within 8 in_journal quillmered "reloaded 1 paired devices" && ok "peers.json reloaded" || bad "peers.json was not reloaded: $(journal quillmered | tail -5)"
studio=$(quillmered peers | sed -n 's/^Studio \xe2\x80\x94 studio\.quillmere (\([0-9.]*\),.*/\1/p')
[ -n "$studio" ] || bad "quillmered peers: $(quillmered peers 2>&1)"
within 6 grep -q "^$studio[[:space:]]studio\.quillmere$" /etc/hosts && ok "/etc/hosts names studio.quillmere $studio" ||
  bad "the hosts file lacks studio.quillmere: $(cat /etc/hosts)"
[ "$(getent hosts studio.quillmere | awk '{print $1}')" = "$studio" ] || bad "studio.quillmere does not resolve: $(getent hosts studio.quillmere)"
within 15 ping -c 1 -W 1 "$studio" && ok "a ping crosses the tunnel to $studio" || bad "no ping through the tunnel to $studio"

# The control socket: a member's restart request is decided (no disk passphrase here: a
# restart in a minute, through systemd), then the test cancels it; others get no answer.
answer=$(printf '{"restart":{}}\n' | as_alice socat -t 15 - UNIX-CONNECT:/run/quillmere/control.sock 2>&1)
echo "$answer" | grep -q '"ok":true' && ok "restart request answered: $answer" || bad "the restart request got: $answer"
grep -q "^MODE=reboot" /run/systemd/shutdown/scheduled 2>/dev/null && ok "a reboot is scheduled" ||
  bad "no reboot was scheduled: $(cat /run/systemd/shutdown/scheduled 2>&1)"
shutdown -c 2>/dev/null
in_journal quillmered "restart asked through the control socket: restarting in a minute" || bad "the restart is not in the journal"
theirs=$(printf '{"restart":{}}\n' | runuser -u bob -- socat -t 5 - UNIX-CONNECT:/run/quillmere/control.sock 2>&1)
echo "$theirs" | grep -q '"ok"' && bad "someone outside the group was answered: $theirs"

# A start that fails is explained in the log the host reads (and in the journal).
chmod 644 /var/lib/quillmere/key
systemctl restart quillmered 2>/dev/null
within 10 grep -q "quillmered: stopped: can't create key: unsafe key owner or permissions" /var/log/quillmered.log &&
  ok "a failed start is in the log" || bad "the failed start is not in the log: $(tail -3 /var/log/quillmered.log)"
as_alice tail -c 4096 /var/log/quillmered.log | grep -q "can't create key" || bad "a member can't read why it failed"
within 5 in_journal quillmered "can't create key: unsafe key owner or permissions" || bad "the failed start is not in the journal"
chmod 600 /var/lib/quillmere/key
systemctl reset-failed quillmered
systemctl start quillmered
within 15 systemctl is-active --quiet quillmered ||
  bad "quillmered did not start again: $(systemctl status quillmered --no-pager 2>&1 | tail -5)"
within 15 ping -c 1 -W 1 "$studio" && ok "the tunnel is back after the restart" || bad "no ping after the restart"

# A stop takes the names out of the hosts file.
systemctl stop quillmered
grep -q "quillmere" /etc/hosts && bad "the names stay in the hosts file after a stop: $(cat /etc/hosts)"
journal quillmered | grep -qx "stopped" && ok "stopped" || bad "no \"stopped\" in the journal"
tail -5 /var/log/quillmered.log | grep -q " quillmered: stopping on signal 15 (SIGTERM)$" &&
  ok "the stop is in the log" || bad "the log doesn't say it stopped: $(tail -3 /var/log/quillmered.log)"
untimed=$(grep -cv '^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z quillmered: ' /var/log/quillmered.log)
[ "$untimed" = 0 ] && ok "every line of the log has its time" ||
  bad "$untimed lines of the log have no time: $(grep -v '^[0-9]\{4\}-' /var/log/quillmered.log | head -3)"

# The relay under its unit, with a certificate.
systemctl start quillmere-relay 2>/dev/null
within 10 systemctl is-active --quiet quillmere-relay || bad "the relay is not active: $(systemctl status quillmere-relay --no-pager 2>&1 | tail -5)"
within 5 sh -c 'ss -ltnH "sport = :443" | grep -q .' && ok "the relay listens on 443" || bad "the relay does not listen on 443: $(ss -ltn)"
level=$(exposure quillmere-relay.service)
at_most "$level" 3.0 && ok "the relay's exposure $level" || bad "the relay's exposure is $level, above 3.0"
systemctl stop quillmere-relay
exit 0
