# Shared by the throughput scripts here (sourced, not run): namespace pairs, CPU time, iperf3
# rates and round-trip times, and two quillmered daemons joined by a veth pair.
# Expects $top, $bin and $secs set; defines $work, the namespace names and cleanup on exit.
tag=$$
work=$(mktemp -d /tmp/qm-bench.XXXXXX)
qa=qbq${tag}a; qb=qbq${tag}b; wa=qbw${tag}a; wb=qbw${tag}b
wgif_a=qbwa$tag; wgif_b=qbwb$tag
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for n in $qa $qb $wa $wb; do ip netns del $n 2>/dev/null || true; done
  rm -f /var/run/wireguard/$wgif_a.sock /var/run/wireguard/$wgif_b.sock
  rm -rf "$work"
}
trap cleanup EXIT

pair() {  # namespace a, namespace b, subnet prefix
  ip netns add $1; ip netns add $2
  ip -n $1 link set lo up; ip -n $2 link set lo up
  ip link add vb$tag$3 netns $1 type veth peer name vc$tag$3 netns $2
  ip -n $1 addr add 172.31.$3.1/24 dev vb$tag$3; ip -n $1 link set vb$tag$3 up
  ip -n $2 addr add 172.31.$3.2/24 dev vc$tag$3; ip -n $2 link set vc$tag$3 up
}

cpu() {  # user+system seconds of a process
  python3 - "$1" <<'PY'
import os, sys
f = open(f"/proc/{sys.argv[1]}/stat").read().rsplit(")", 1)[1].split()
print("%.2f" % ((int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")))
PY
}

rate() {  # client namespace, server namespace, server address, streams
  ip netns exec $2 iperf3 -s -1 -D -B "$3" >/dev/null
  sleep 0.5
  ip netns exec $1 iperf3 -c "$3" -t "$secs" -P "$4" -J | python3 -c '
import json, sys
r = json.load(sys.stdin)
if "error" in r: print("iperf3-daemons: iperf3 to %s: %s" % (sys.argv[1], r["error"]), file=sys.stderr)
print("%.1f" % (r.get("end", {}).get("sum_received", {}).get("bits_per_second", 0) / 1e6))' "$3"
}

rtt() {  # namespace, address: median round-trip time in milliseconds of 100 pings
  ip netns exec $1 ping -n -c 100 -i 0.05 -W 1 "$2" | python3 -c '
import re, statistics, sys
t = [float(m.group(1)) for m in re.finditer(r"time=([0-9.]+)", sys.stdin.read())]
print("%.3f" % statistics.median(t) if t else "nan")'
}

measure() {  # client namespace, server namespace, server address -> "rtt one four"
  local r one four
  sleep 1
  r=$(rtt $1 "$3")
  one=$(rate $1 $2 "$3" 1)
  four=$(rate $1 $2 "$3" 4)
  echo "$r $one $four"
}

# Two daemons in namespaces $qa and $qb (172.31.91.1 and .2, port 47200), paired with each other;
# sets $pa, $pb (their process ids), $pub_a, $pub_b and $overlay_b, and waits for a first ping.
start_daemons() {
  pair $qa $qb 91
  mkdir -m 700 "$work/a" "$work/b"
  keys_a=$("$bin" --generate-key); keys_b=$("$bin" --generate-key)
  (umask 077; echo "$keys_a" | awk '/private/{print $2}' > "$work/a/key"; echo "$keys_b" | awk '/private/{print $2}' > "$work/b/key")
  pub_a=$(echo "$keys_a" | awk '/public/{print $2}'); pub_b=$(echo "$keys_b" | awk '/public/{print $2}')
  echo "{\"peers\":[{\"name\":\"b\",\"public_key\":\"$pub_b\",\"endpoint\":\"172.31.91.2:47200\"}]}" > "$work/a/peers.json"
  echo "{\"peers\":[{\"name\":\"a\",\"public_key\":\"$pub_a\",\"endpoint\":\"172.31.91.1:47200\"}]}" > "$work/b/peers.json"
  ip netns exec $qa "$bin" --dir "$work/a" 2>"$work/a.log" & pa=$!; pids+=($pa)
  ip netns exec $qb "$bin" --dir "$work/b" 2>"$work/b.log" & pb=$!; pids+=($pb)
  for i in $(seq 100); do
    overlay_b=$(ip -n $qb -6 -o addr show scope global 2>/dev/null | awk '$4 ~ /^fd71:/ {sub("/.*", "", $4); print $4; exit}')
    [ -n "$overlay_b" ] && break; sleep 0.1
  done
  [ -n "$overlay_b" ] || { echo "$(basename "$0"): the second daemon has no IPv6 overlay address"; cat "$work/b.log"; exit 1; }
  for i in $(seq 100); do ip netns exec $qa ping -c1 -W1 "$overlay_b" >/dev/null 2>&1 && break; sleep 0.1; done
}
