#!/usr/bin/env bash
# Builds the three packages, runs lintian on them (no errors allowed), installs them with
# apt-get into a clean Debian 12 root made for the test, and checks there: the programs run, the
# files and modes are where the packages say, the units pass systemd-analyze verify, and a purge
# leaves nothing of ours behind.
# The clean root is made once with mmdebstrap and kept as a tarball named by what went into it,
# with the packages apt fetches beside it, in a cache of the machine as the compiler's is
# ($QM_PACKAGE_TEST_CACHE, else ~/.cache/quillmere/package-test), so a fresh clone reuses them.
# Exit 77: skipped.
set -euo pipefail
src=$1
build=$2
work=$build/package-test
cache=${QM_PACKAGE_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere/package-test}
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
[ "$(id -u)" = 0 ] || skip "installing packages into a Debian root needs root"
for tool in mmdebstrap dpkg-shlibdeps cpack unshare; do
  command -v $tool >/dev/null || skip "$tool is not installed (scripts/bootstrap installs it)"
done

echo "== packages"
QM_BUILD_DIR=$build "$src/scripts/package"
debs=("$build"/packages/*.deb)
[ ${#debs[@]} = 3 ] || fail "expected three packages, got: ${debs[*]}"

mkdir -p "$work"
if command -v lintian >/dev/null; then
  echo "== lintian"
  # Every tag is shown; errors fail, and warnings fail too unless packaging/lintian-accepted
  # lists them with the reason they stay.
  linted=0
  lintian --fail-on error,warning --suppress-tags-from-file "$src/packaging/lintian-accepted" "${debs[@]}" \
    >"$work/lintian.log" 2>&1 || linted=$?
  grep -v "running with root privileges" "$work/lintian.log" || true
  [ $linted = 0 ] || fail "lintian reports errors or warnings not in packaging/lintian-accepted"
else
  echo "lintian is not installed: the packages were not linted"
fi

if command -v desktop-file-validate >/dev/null; then
  echo "== desktop entry"
  rm -rf "$work/host-files"
  dpkg-deb -x "$build"/packages/quillmere-host_*.deb "$work/host-files"
  desktop-file-validate "$work/host-files/usr/share/applications/quillmere-host.desktop" ||
    fail "the desktop entry is not valid"
  rm -rf "$work/host-files"
fi

mirrors=("deb http://deb.debian.org/debian bookworm main"
         "deb http://deb.debian.org/debian bookworm-updates main"
         "deb http://deb.debian.org/debian-security bookworm-security main")
key=$(printf '%s\n' "apt variant" "${mirrors[@]}" | sha256sum | cut -c1-16)
tarball=$cache/root-$key.tar
mkdir -p "$cache/archives/partial"
# One run at a time uses the cache (another checkout's test may run beside this one).
exec 9>"$cache/lock"
flock 9
if [ ! -f "$tarball" ]; then
  echo "== a clean Debian 12 root"
  rm -f "$cache"/root-*.tar
  mmdebstrap --quiet --variant=apt bookworm "$work/new-root.tar" "${mirrors[@]}" >"$work/mmdebstrap.log" 2>&1 ||
    skip "no clean Debian 12 root could be made (is the Debian registry reachable?): $(tail -3 "$work/mmdebstrap.log")"
  mv "$work/new-root.tar" "$tarball"
fi

root=$work/root
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# dpkg without a flush per file: the root is thrown away after the test.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"
cp "$src/tests/packaging/in_root.sh" "$root/tmp/in_root.sh"
cat >"$root/tmp/peers.json" <<'JSON'
{"role": "auto", "peers": []}
JSON

# In a mount namespace of the test's own: the root's /proc and /dev, and the kept packages.
echo "== install, look, purge"
status=0
unshare --mount --fork bash -c '
  set -e
  root=$1 cache=$2
  mount --make-rprivate /
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --bind "$cache/archives" "$root/var/cache/apt/archives"
  exec chroot "$root" /bin/bash /tmp/in_root.sh
' _ "$root" "$cache" || status=$?
rm -rf "$root"
[ $status = 77 ] && skip "the Debian registry could not be reached from the root"
[ $status = 0 ] || fail "see the lines above"
echo "PASSED"
