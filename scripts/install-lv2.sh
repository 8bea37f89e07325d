#!/usr/bin/env bash
# install-lv2.sh FROM DEST
# Copies every bundle FROM/*.lv2 into the folder DEST (made if missing).
# Each bundle is copied next to its final name first and renamed into place
# once whole; a bundle of the same name already there is replaced only
# then, so a failed copy leaves the installed one as it was.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: install-lv2.sh FROM DEST" >&2
  exit 2
fi
from=$1 dest=$2
shopt -s nullglob
bundles=("$from"/*.lv2)
if [ ${#bundles[@]} -eq 0 ]; then
  echo "install-lv2: no bundles in $from (build them first: make linux)" >&2
  exit 3
fi
mkdir -p -- "$dest"
for b in "${bundles[@]}"; do
  name=$(basename -- "$b")
  target="$dest/$name"
  if [ -e "$target" ] && [ ! -d "$target" ]; then
    echo "install-lv2: $target exists and is not a bundle folder; left alone" >&2
    exit 1
  fi
  tmp=$(mktemp -d -- "$dest/.$name.new-XXXXXX")
  trap 'rm -rf -- "$tmp"' EXIT
  cp -R -- "$b"/. "$tmp"/
  chmod 755 -- "$tmp"
  if [ -d "$target" ]; then
    old=$(mktemp -d -- "$dest/.$name.old-XXXXXX")
    rmdir -- "$old"
    mv -T -- "$target" "$old"
    mv -T -- "$tmp" "$target"
    rm -rf -- "$old"
  else
    mv -T -- "$tmp" "$target"
  fi
  trap - EXIT
  echo "installed $target"
done
