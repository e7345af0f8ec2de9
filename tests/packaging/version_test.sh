#!/usr/bin/env bash
# scripts/version on a throwaway history: every build's version is newer, as dpkg orders them,
# than the build of any commit before it (the next commit, a later day, a count gaining a digit,
# a release tag and the commit after it), and a clone cut short or a folder without git still
# gets a version, with a line saying why it is the one it is.
set -euo pipefail
src=$1
version=$src/scripts/version
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_SYSTEM=/dev/null GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t
export GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t
failures=0
bad() { echo "FAILED: $*"; failures=$((failures + 1)); }

repo=$work/repo
git init -q -b main "$repo"
commit() {  # commit <UTC date and time>
  GIT_AUTHOR_DATE="$1 +0000" GIT_COMMITTER_DATE="$1 +0000" git -C "$repo" commit -q --allow-empty -m "at $1"
}
versions=()
mark() { versions+=("$("$version" --base 0.1.0 -C "$repo")"); }

# One day's commits, the count going from one digit to two, then the next day's.
for i in 1 2 3 4 5 6 7 8 9 10; do
  commit "2026-12-29 10:0$((i % 10)):00"
  [ $i = 1 ] || [ $i -ge 9 ] && mark
done
commit "2026-12-30 08:00:00"
mark
first=${versions[0]}
[[ $first =~ ^0\.1\.0\+git20261229\.1\.g[0-9a-f]{7}$ ]] || bad "the first commit's version: $first"
[ "${versions[2]}" = "0.1.0+git20261229.10.g$(git -C "$repo" rev-parse --short=7 HEAD~1)" ] ||
  bad "the tenth commit's version: ${versions[2]}"
# A release, and the commit after it.
git -C "$repo" tag v0.1.1
mark
[ "${versions[-1]}" = 0.1.1 ] || bad "the tagged commit's version: ${versions[-1]} (wanted 0.1.1)"
commit "2026-12-30 09:00:00"
mark
after=${versions[-1]}
[[ $after =~ ^0\.1\.1\+git20261230\.12\.g[0-9a-f]{7}$ ]] || bad "the commit after the release: $after"
dpkg --compare-versions "$after" lt 0.1.2 || bad "$after is not older than the next release 0.1.2"
# A tag that names no release moves nothing.
git -C "$repo" tag vnext
[ "$("$version" --base 0.1.0 -C "$repo")" = "$after" ] || bad "a tag that is no release changed the version"

echo "versions, commit by commit:"
for ((i = 0; i < ${#versions[@]}; i++)); do
  echo "  ${versions[i]}"
  [ $i = 0 ] || dpkg --compare-versions "${versions[i]}" gt "${versions[i - 1]}" ||
    bad "dpkg does not order ${versions[i]} after ${versions[i - 1]}"
done

# A clone cut to its last commit: no count and no tags (the project's version, kept at the last
# release, stands for them), still after the days before it, and it says so.
git clone -q --depth 1 "file://$repo" "$work/shallow" 2>/dev/null
shallow=$("$version" --base 0.1.1 -C "$work/shallow" 2>"$work/said")
[[ $shallow =~ ^0\.1\.1\+git20261230\.0\.g[0-9a-f]{7}$ ]] || bad "the shallow clone's version: $shallow"
grep -q "shallow clone" "$work/said" || bad "the shallow clone's version said nothing: $(cat "$work/said")"
dpkg --compare-versions "$shallow" gt 0.1.1 || bad "the shallow clone's $shallow is not after the release before it"
dpkg --compare-versions "$shallow" gt "${versions[2]}" || bad "the shallow clone's $shallow is not after the day before"
echo "a shallow clone: $shallow ($(cat "$work/said"))"

# No git at all: the project's version, and why.
mkdir "$work/plain"
plain=$("$version" --base 0.1.0 -C "$work/plain" 2>"$work/said")
[ "$plain" = 0.1.0 ] || bad "without git: $plain"
grep -q "no git history" "$work/said" || bad "without git the version said nothing"
mkdir "$repo/unpacked"
[ "$("$version" --base 0.1.0 -C "$repo/unpacked" 2>/dev/null)" = 0.1.0 ] ||
  bad "a source tree inside another checkout took that checkout's history"
named=$(QM_VERSION=2.0.0~rc1 SOURCE_DATE_EPOCH=1798761600 "$version" --fields -C "$work/plain" 2>/dev/null)
grep -qx "version=2.0.0~rc1" <<<"$named" || bad "QM_VERSION named: $named"
grep -qx "date=2027-01-01" <<<"$named" || bad "without git the date is not the source's: $named"
QM_VERSION="1.0 beta" "$version" -C "$work/plain" >/dev/null 2>&1 && bad "a version dpkg refuses was taken"

# The changelog's and the metainfo's dates are the commit's.
fields=$("$version" --fields --base 0.1.0 -C "$repo")
grep -qx "date=2026-12-30" <<<"$fields" || bad "the date: $fields"
grep -qx "changelog_date=Wed, 30 Dec 2026 09:00:00 +0000" <<<"$fields" || bad "the changelog date: $fields"

[ $failures = 0 ] || exit 1
echo "PASSED"
