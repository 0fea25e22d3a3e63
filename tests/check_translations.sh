#!/bin/sh
# Every file that may hold user-visible text is read into the template, and every language of
# po/LINGUAS translates every string of the generated template (none missing, untranslated or fuzzy).
# Usage: check_translations.sh SOURCE_DIR POT
set -eu
src=$1
pot=$2
status=0
for f in $(cd "$src" && ls src/ui/*.cpp ui/*.ui); do
    if ! grep -qxF "$f" "$src/po/POTFILES"; then
        echo "po/POTFILES does not list $f: its strings can't be translated"
        status=1
    fi
done
for lang in $(grep -v '^#' "$src/po/LINGUAS"); do
    po="$src/po/$lang.po"
    stats=$(LC_ALL=C msgfmt --check --statistics -o /dev/null "$po" 2>&1) || { echo "$stats"; status=1; }
    echo "$lang: $stats"
    case "$stats" in *untranslated*|*fuzzy*) status=1 ;; esac
    # msgcmp names each string of the template that the translation lacks (fuzzy and untranslated
    # entries count as missing).
    msgcmp "$po" "$pot" || status=1
done
[ "$status" -eq 0 ] && echo "all $(($(grep -c '^msgid ' "$pot") - 1)) strings of the template are translated"
exit "$status"
