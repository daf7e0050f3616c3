#!/usr/bin/env bash
# A minimal Debian 12 root for a container whose PID 1 is systemd: mmdebstrap --variant=minbase from the
# archive this machine's apt uses, with systemd and D-Bus (what a box next to the printers has), its package
# lists, and the packages the headless package and polkitd need waiting in apt's cache, so installing the
# package in it needs no network. Kept in CACHE_DIR between runs (one image; a new one replaces it when the
# archive or this script change). Prints the image's root folder.
# Usage: debian_container_image.sh DEB [CACHE_DIR]      (default /var/cache/quillbeam-test). Runs as root.
set -euo pipefail
deb=$1 cache=${2:-/var/cache/quillbeam-test}
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
[ -f "$sources" ] || { echo "no apt sources on this machine" >&2; exit 1; }
command -v mmdebstrap >/dev/null || { echo "mmdebstrap is not installed (scripts/bootstrap installs it)" >&2; exit 1; }

include=systemd-sysv,dbus
# What the package test installs besides the package (README's command).
extra=polkitd
key=$( { cat "$sources"; echo "$include"; cat "$0"; } | sha256sum | cut -c1-16)
image=$cache/bookworm-$key

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$image/ready" ]; then
  rm -rf "$cache"/bookworm-* "$cache"/building.*
  building=$(mktemp -d "$cache/building.XXXXXX")
  # The lists and the cache stay: apt in the container installs from them without a download.
  mmdebstrap --variant=minbase --include="$include" --skip=cleanup/apt/lists,cleanup/apt/cache \
    bookworm "$building/root" "$sources" >"$building/mmdebstrap.log" 2>&1 \
    || { cat "$building/mmdebstrap.log" >&2; rm -rf "$building"; exit 1; }
  mkdir -p "$image"
  mv "$building/root" "$image/root"
  touch "$image/ready"
  rm -rf "$building"
fi
# The packages this build of the package needs (a sanitizer build needs its runtimes too), fetched into the
# image's cache once; apt downloads only what the cache lacks.
cp "$deb" "$image/root/tmp/package.deb"
chroot "$image/root" apt-get install --download-only --no-install-recommends -y -q /tmp/package.deb $extra \
  >"$image/download.log" 2>&1 || { rm -f "$image/root/tmp/package.deb"; cat "$image/download.log" >&2; exit 1; }
rm -f "$image/root/tmp/package.deb"
echo "$image/root"
