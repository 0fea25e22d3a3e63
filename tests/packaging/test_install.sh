#!/bin/bash
# Installs a build into a DESTDIR and checks what a desktop reads: the program, the desktop entry and
# the metainfo (validated by desktop-file-validate and appstreamcli), the icons and the translations,
# all under the one app id. Usage: test_install.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: test_install.sh BUILD_DIR}
id=org.mornix.tessel
dest=$(mktemp -d /tmp/tessel-install.XXXXXX)
trap 'rm -rf "$dest"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

DESTDIR="$dest" cmake --install "$build" --prefix /usr >"$dest.log" 2>&1 || { cat "$dest.log"; rm -f "$dest.log"; exit 1; }
rm -f "$dest.log"
share="$dest/usr/share"
for f in "$dest/usr/bin/tessel" "$share/applications/$id.desktop" "$share/metainfo/$id.metainfo.xml" \
    "$share/icons/hicolor/scalable/apps/$id.svg" "$share/icons/hicolor/symbolic/apps/$id-symbolic.svg" \
    "$share/locale/de/LC_MESSAGES/tessel.mo"; do
    [ -f "$f" ] || fail "not installed: ${f#"$dest"}"
done
[ -x "$dest/usr/bin/tessel" ] || fail "usr/bin/tessel is not executable"

desktop="$share/applications/$id.desktop"
# Hints (three main categories, as asked for) are no errors; errors and warnings are.
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
echo "$out" | grep -qE '(error|warning):' && fail "desktop-file-validate: $out"
grep -qxF 'Exec=tessel --data-home' "$desktop" || fail "the desktop entry does not start tessel --data-home"
grep -qxF "Icon=$id" "$desktop" || fail "the desktop entry's icon is not $id"
grep -qxF 'Categories=Network;InstantMessaging;Office;' "$desktop" || fail "categories"

metainfo="$share/metainfo/$id.metainfo.xml"
out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
grep -qF "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "launchable"
grep -qE '<image>https://' "$metainfo" || fail "no screenshot as an https URL"
grep -qF '<release version=' "$metainfo" || fail "no releases"
# The tree as a software centre reads it: the metainfo beside its desktop entry and icon.
out=$(appstreamcli validate-tree --no-net "$dest/usr" 2>&1) || fail "appstreamcli validate-tree: $out"

# The translations reach the desktop entry and the metainfo too.
grep -q '^Comment\[de\]=' "$desktop" || fail "the desktop entry has no German comment"
grep -qF '<summary xml:lang="de">' "$metainfo" || fail "the metainfo has no German summary"
# The compiled catalogue is the German translation. Read whole, not through grep -q: under pipefail,
# msgunfmt would fail on the pipe grep closed at its first match.
catalogue=$(msgunfmt "$share/locale/de/LC_MESSAGES/tessel.mo") || fail "msgunfmt can't read tessel.mo"
grep -qF 'msgstr "_Anmelden"' <<<"$catalogue" || fail "tessel.mo is not German"

[ "$status" -eq 0 ] && echo "installed tree under $dest/usr is valid"
exit "$status"
