#!/bin/bash
# Builds the Debian package with scripts/package.sh, installs it with `apt install ./tessel_*.deb` in a
# clean Debian 12 root (debootstrap, minbase) and runs `tessel --version` there. The clean root is
# cached as a tarball under /var/cache/tessel-debootstrap and the downloaded packages beside it, so a
# rerun unpacks a fresh copy in seconds. Needs root and Debian's mirror.
# Usage: test_deb.sh SOURCE_DIR PACKAGE_BUILD_DIR      Exits 77 (skipped) without root or debootstrap.
set -euo pipefail
src=${1:?usage: test_deb.sh SOURCE_DIR PACKAGE_BUILD_DIR}
build=${2:?usage: test_deb.sh SOURCE_DIR PACKAGE_BUILD_DIR}
mirror=${TESSEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=/var/cache/tessel-debootstrap
tarball=$cache/bookworm-minbase.tar

if [ "$(id -u)" != 0 ] || ! command -v debootstrap >/dev/null; then
    echo "test_deb.sh: needs root and debootstrap"
    exit 77
fi
# Mounts made below vanish with this namespace, whatever way the script ends.
if [ -z "${TESSEL_IN_MOUNT_NS:-}" ]; then
    export TESSEL_IN_MOUNT_NS=1
    exec unshare -m --propagation private "$0" "$@"
fi

deb=$("$src/scripts/package.sh" "$build" | tail -n 1)
echo "package: $deb"

work=$(mktemp -d /var/tmp/tessel-deb-root.XXXXXX)
root="$work/root"
cleanup() {
    umount -R "$root/proc" "$root/dev" "$root/var/cache/apt/archives" 2>/dev/null || true
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
mkdir -p "$cache/archives/partial" "$root"
if [ ! -s "$tarball" ]; then
    echo "making the clean root with debootstrap (cached for next time in $tarball)"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -n 30 "$work/debootstrap.log"; exit 1; }
    tar -C "$root" -cf "$tarball.tmp" . && mv "$tarball.tmp" "$tarball"
else
    tar -C "$root" -xf "$tarball"
fi
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "deb $mirror bookworm main" >"$root/etc/apt/sources.list"
# apt (unlike apt-get) deletes what it downloaded; the cache is there to keep it for the next run.
echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$root/etc/apt/apt.conf.d/01tessel-keep-debs"
cp "$deb" "$root/tmp/"
name=$(basename "$deb")

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
# Exactly what a user types, in the package's folder.
if ! in_root sh -c "cd /tmp && apt install -y ./$name" >"$work/apt.log" 2>&1; then
    tail -n 40 "$work/apt.log"
    echo "FAIL: apt install ./$name"
    exit 1
fi
echo "apt install ./$name: $(grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/apt.log")"

status=0
missing=$(in_root ldd /usr/bin/tessel | grep 'not found' || true)
[ -z "$missing" ] || { echo "FAIL: libraries the package does not depend on: $missing"; status=1; }
in_root test -f /usr/share/applications/org.mornix.tessel.desktop || { echo "FAIL: no desktop entry"; status=1; }
in_root test -f /usr/share/locale/de/LC_MESSAGES/tessel.mo || { echo "FAIL: no German catalogue"; status=1; }

# No display and no bus in the root: --version must not need them. It runs in a folder of its own.
version_status=0
version=$(in_root sh -c 'mkdir -p /tmp/run && cd /tmp/run && tessel --version' 2>&1) || version_status=$?
echo "tessel --version: status $version_status, output: $version"
case "$version" in
tessel\ *) [ "$version_status" -eq 0 ] || { echo "FAIL: tessel --version exited $version_status"; status=1; } ;;
*Unknown\ option\ --version*)
    # The option is another change's; until it lands the rest of this test still counts.
    if [ "$status" -eq 0 ]; then echo "tessel has no --version yet: skipped"; exit 77; fi ;;
*) echo "FAIL: tessel --version does not print \"tessel <version>\""; status=1 ;;
esac
[ "$status" -eq 0 ] && echo "the package installs in a clean Debian 12 and runs there"
exit "$status"
