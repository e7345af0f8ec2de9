#!/usr/bin/env bash
# Builds the three packages, runs lintian on them (no errors allowed), and reads them as a person
# meets them: the desktop entry and the AppStream metainfo validated, every program's --help and
# --version answered at once with no display and nothing started, and no word of another
# platform in their file names, text files or --help; every program, the changelogs and the
# metainfo carry the build's version. Then, as root, in a clean Debian 12 root made for the test:
# apt installs the packages with the previous commit's version from a local repository, then
# sees the build's as an upgrade there and installs it, keeping a person's files; the programs
# run, the files and modes are where the packages say, the units pass systemd-analyze verify;
# boots that root with systemd-nspawn, where boot_check.sh runs the services under their units;
# and a purge leaves nothing of ours behind.
# The clean root is made once with mmdebstrap and kept as a tarball named by what went into it,
# with the packages apt fetches beside it, in a cache of the machine as the compiler's is
# ($QM_PACKAGE_TEST_CACHE, else ~/.cache/quillmere/package-test), so a fresh clone reuses them.
# Downloads are tried three times (10 s, then 30 s apart). The Debian archive is
# $QM_PACKAGE_TEST_MIRROR (http://deb.debian.org/debian), its security archive that with
# "-security" after it.
# Exit 77: skipped, only where what the test needs is missing (root, a tool, namespaces); under CI
# (CI=true) a root that can't be made or reach the archive fails the test, so that the install, the
# boot and the purge never go unchecked unseen.
set -euo pipefail
src=$1
build=$2
work=$build/package-test
cache=${QM_PACKAGE_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere/package-test}
mirror=${QM_PACKAGE_TEST_MIRROR:-http://deb.debian.org/debian}
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# What the run looked at, printed however it ends.
checked=()
check_done() { checked+=("$*"); }
summary() {
  echo "== checked"
  [ ${#checked[@]} -gt 0 ] || echo "  nothing"
  for c in "${checked[@]}"; do echo "  - $c"; done
}
root=""
trap 'summary; [ -z "$root" ] || rm -rf "$root"' EXIT
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
# A download that failed after its tries: a skip on a person's machine, a failure under CI.
unreachable() {
  if [ "${CI:-}" = true ]; then
    fail "$* (under CI this fails: the clean-root install, the boot and the purge were not checked)"
  fi
  skip "$*"
}
for tool in dpkg-shlibdeps cpack python3; do
  command -v $tool >/dev/null || skip "$tool is not installed (scripts/bootstrap installs it)"
done

echo "== packages"
QM_BUILD_DIR=$build "$src/scripts/package"
debs=("$build"/packages/*.deb)
[ ${#debs[@]} = 3 ] || fail "expected three packages, got: ${debs[*]}"
# The build's version: the checkout's commit (scripts/version), unless the build names one.
fixed=$(sed -n 's/^QM_FIXED_VERSION:STRING=//p' "$build/CMakeCache.txt")
version=$("$src/scripts/version" --fixed "$fixed" -C "$src" 2>/dev/null)
for deb in "${debs[@]}"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$(basename "$deb") is not version $version"
done
check_done "three packages of version $version (the checkout's)"

rm -rf "$work"
mkdir -p "$work"
if command -v lintian >/dev/null; then
  echo "== lintian"
  # Every tag is shown; errors fail, and warnings fail too unless packaging/lintian-accepted
  # lists them with the reason they stay.
  linted=0
  lintian --pedantic --info --fail-on error,warning --suppress-tags-from-file "$src/packaging/lintian-accepted" "${debs[@]}" \
    >"$work/lintian.log" 2>&1 || linted=$?
  grep -v "running with root privileges" "$work/lintian.log" || true
  [ $linted = 0 ] || fail "lintian reports errors or warnings not in packaging/lintian-accepted"
  check_done "lintian --pedantic --info: $(grep -cE '^[EWIPX]: ' "$work/lintian.log" || true) tags"
else
  echo "lintian is not installed: the packages were not linted"
fi

echo "== what a person reads"
files=$work/files
mkdir -p "$files"
for deb in "${debs[@]}"; do
  name=$(basename "$deb" .deb)
  dpkg-deb -x "$deb" "$files/${name%%_*}"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$files/quillmere-host/usr/share/applications/app.quillmere.host.desktop" ||
    fail "the desktop entry is not valid"
  check_done "the desktop entry is valid"
else
  echo "desktop-file-validate is not installed: the desktop entry was not validated"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --pedantic "$files"/quillmere-host/usr/share/metainfo/*.metainfo.xml ||
    fail "appstreamcli does not accept the metainfo"
  grep -q "<launchable type=\"desktop-id\">app.quillmere.host.desktop</launchable>" \
    "$files"/quillmere-host/usr/share/metainfo/app.quillmere.host.metainfo.xml || fail "the metainfo names no desktop entry"
  check_done "the metainfo is valid and names the desktop entry"
else
  echo "appstreamcli is not installed: the metainfo was not validated"
fi
# Every program answers --help and --version at once, with no display, in an empty HOME that
# stays empty (nothing started, nothing written), and says something.
help=$work/help
mkdir -p "$help"
texts=()
shopt -s nullglob
for program in "$files"/*/usr/bin/* "$files"/*/usr/sbin/* "$files"/*/usr/lib/quillmere/*; do
  name=$(basename "$program")
  for option in --help --version; do
    home=$work/home-$name
    rm -rf "$home" && mkdir -p "$home"
    started=$SECONDS
    status=0
    env -i PATH="$(dirname "$program"):$PATH" HOME="$home" LC_ALL=C.UTF-8 \
      timeout 10 "$program" $option >"$help/$name$option" 2>&1 </dev/null || status=$?
    [ $status = 0 ] || fail "$name $option ended with $status: $(head -5 "$help/$name$option")"
    [ -s "$help/$name$option" ] || fail "$name $option says nothing"
    [ $((SECONDS - started)) -le 3 ] || fail "$name $option took $((SECONDS - started)) s"
    [ -z "$(ls -A "$home")" ] || fail "$name $option wrote into HOME: $(cd "$home" && find . | head -5)"
    texts+=(--texts "$name $option" "$help/$name$option")
  done
  echo "$name: $(head -1 "$help/$name--version")"
  [ "$(head -1 "$help/$name--version")" = "$name $version" ] || fail "$name --version does not say $version"
  programs=$((${programs:-0} + 1))
done
shopt -u nullglob
check_done "$programs programs answer --help and --version (\"NAME $version\") with no display, writing nothing"
grep -qF "<release version=\"$version\"" "$files"/quillmere-host/usr/share/metainfo/app.quillmere.host.metainfo.xml ||
  fail "the metainfo's release is not $version"
for package in quillmered quillmere-host quillmere-relay; do
  [ "$(zcat "$files/$package/usr/share/doc/$package/changelog.gz" | head -1)" = "$package ($version) unstable; urgency=medium" ] ||
    fail "$package's changelog does not start with $version"
done
check_done "the metainfo's release and the three changelogs are $version"
python3 "$src/tests/packaging/linux_words.py" "${texts[@]}" "$files"/* ||
  fail "the packages speak of another platform (above)"
check_done "no word of another platform in the packages' names, texts and --help"

[ "$(id -u)" = 0 ] || skip "installing packages into a Debian root needs root (the checks above passed)"
for tool in mmdebstrap unshare dpkg-scanpackages; do
  command -v $tool >/dev/null || skip "$tool is not installed (scripts/bootstrap installs it)"
done
unshare --mount true 2>/dev/null || skip "no mount namespace can be made here (the checks above passed)"

mirrors=("deb $mirror bookworm main"
         "deb $mirror bookworm-updates main"
         "deb $mirror-security bookworm-security main")
key=$(printf '%s\n' "apt variant" "${mirrors[@]}" | sha256sum | cut -c1-16)
tarball=$cache/root-$key.tar
mkdir -p "$cache/archives/partial"
# One run at a time uses the cache (another checkout's test may run beside this one).
exec 9>"$cache/lock"
flock 9
if [ ! -f "$tarball" ]; then
  echo "== a clean Debian 12 root (from $mirror)"
  made=no
  for wait in 10 30 0; do
    if mmdebstrap --variant=apt --aptopt='Acquire::Retries "3"' bookworm "$work/new-root.tar" "${mirrors[@]}" \
      >"$work/mmdebstrap.log" 2>&1; then
      made=yes
      break
    fi
    why=$(grep -m1 '^E: ' "$work/mmdebstrap.log" || tail -1 "$work/mmdebstrap.log")
    echo "mmdebstrap failed: $why"
    [ $wait = 0 ] || { echo "trying again in $wait s"; sleep $wait; }
  done
  [ $made = yes ] ||
    unreachable "no clean Debian 12 root could be made from $mirror after 3 tries: $why"
  # Roots made from other archives go once this one is kept.
  find "$cache" -maxdepth 1 -name 'root-*.tar' ! -name "root-$key.tar" -delete
  mv "$work/new-root.tar" "$tarball"
fi
check_done "a clean Debian 12 root (mmdebstrap, from $mirror)"

# The local repositories apt upgrades through: the packages with the previous commit's version
# (the same files, the version in their control data changed), then the build's own.
old=$("$src/scripts/version" --fixed "" -C "$src" HEAD~1 2>/dev/null || true)
if [ -z "$old" ] || ! dpkg --compare-versions "$old" lt "$version"; then
  old="$version~older"
fi
repos=$work/repos
mkdir -p "$repos/old" "$repos/new"
cp "${debs[@]}" "$repos/new/"
for deb in "${debs[@]}"; do
  tree=$work/repack
  rm -rf "$tree"
  dpkg-deb -R "$deb" "$tree"
  sed -i "s/^Version: .*/Version: $old/" "$tree/DEBIAN/control"
  package=$(dpkg-deb -f "$deb" Package)
  dpkg-deb --root-owner-group -Zgzip -z1 -b "$tree" "$repos/old/${package}_${old}_$(dpkg-deb -f "$deb" Architecture).deb" >/dev/null
done
rm -rf "$tree"
for repo in old new; do
  (cd "$repos/$repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
done

root=$work/root
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
cp -r "$repos" "$root/tmp/repos"
printf '%s %s\n' "$old" "$version" >"$root/tmp/versions"
printf 'Acquire::Retries "3";\n' >"$root/etc/apt/apt.conf.d/80test-retries"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# dpkg without a flush per file: the root is thrown away after the test.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"
cp "$src/tests/packaging/in_root.sh" "$root/tmp/in_root.sh"
cat >"$root/tmp/peers.json" <<'JSON'
{"role": "auto", "peers": []}
JSON

# In a mount namespace of the test's own: the root's /proc and /dev, and the kept packages.
in_root() {
  unshare --mount --fork bash -c '
    set -e
    root=$1 cache=$2 phase=$3
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind "$cache/archives" "$root/var/cache/apt/archives"
    exec chroot "$root" /bin/bash /tmp/in_root.sh "$phase"
  ' _ "$root" "$cache" "$1"
}
echo "== install $old, upgrade to $version, look"
status=0
in_root install || status=$?
[ $status = 77 ] && unreachable "the Debian archive $mirror could not be reached from the root after 3 tries"
[ $status = 0 ] || fail "see the lines above"
check_done "apt installed $old from a local repository, then upgraded to $version from another, keeping relay.conf's change and the daemon's files"
check_done "in the root: the programs run, files and modes, conffiles, units (systemd-analyze verify, their pages), man -k quillmere finds the section 1, 5 and 8 pages, the daemon takes its example configuration"

# Booted: the services under their units, as systemd starts them.
booted=no
if ! command -v systemd-nspawn >/dev/null; then
  echo "systemd-nspawn is not installed (scripts/bootstrap installs systemd-container): the services were not run under their units"
elif [ ! -c /dev/net/tun ]; then
  echo "no /dev/net/tun here: the services were not run under their units"
else
  echo "== booted"
  cp "$src/tests/packaging/boot_check.sh" "$root/usr/local/sbin/qm-boot-check"
  cat >"$root/etc/systemd/system/qm-boot-check.service" <<'UNIT'
[Unit]
Description=The package test's checks of the running services
After=multi-user.target quillmered.service

[Service]
Type=simple
ExecStart=/usr/local/sbin/qm-boot-check

[Install]
WantedBy=multi-user.target
UNIT
  ln -sf /etc/systemd/system/qm-boot-check.service "$root/etc/systemd/system/multi-user.target.wants/"
  # The relay's certificate, made here (the root has no openssl).
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=relay.test \
    -keyout "$root/etc/quillmere-relay/key.pem" -out "$root/etc/quillmere-relay/cert.pem" >/dev/null 2>&1 ||
    fail "can't make the relay's certificate"
  chmod 600 "$root/etc/quillmere-relay/key.pem"
  # The hosts file Debian's installer writes (the clean root has none).
  [ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  nspawned=0
  timeout 300 systemd-nspawn --quiet --directory="$root" --boot --register=no --keep-unit --private-network \
    --bind=/dev/net/tun >"$work/boot.log" 2>&1 || nspawned=$?
  cat "$root/var/tmp/qm-boot/log" 2>/dev/null || true
  result=$(cat "$root/var/tmp/qm-boot/status" 2>/dev/null || echo none)
  if [ "$result" = none ]; then
    tail -30 "$work/boot.log"
    fail "the booted root ran no checks (systemd-nspawn ended with $nspawned)"
  fi
  [ "$result" = 0 ] || fail "$result check(s) failed in the booted root"
  booted=yes
  check_done "booted with systemd-nspawn: $(grep -c '^ok: ' "$root/var/tmp/qm-boot/log" || true) checks of the services under their units passed"
  rm -f "$root/etc/systemd/system/multi-user.target.wants/qm-boot-check.service" \
    "$root/etc/systemd/system/qm-boot-check.service" "$root/usr/local/sbin/qm-boot-check"
fi

echo "== purge"
status=0
in_root purge || status=$?
[ $status = 0 ] || fail "see the lines above"
check_done "the purge left nothing of ours"
[ $booted = yes ] || skip "the packages passed, but not booted (see above)"
echo "PASSED"
