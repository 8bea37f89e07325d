#!/usr/bin/env bash
# check_bundle_files.sh SERDI BUNDLE_DIR NAME BRIDGE LIBRARY
# Fails unless the bundle folder BUNDLE_DIR holds exactly manifest.ttl,
# NAME.ttl, the bridge binary BRIDGE and the zq library LIBRARY; both Turtle
# files parse with serdi; the manifest names a binary and points at
# NAME.ttl; and every lv2:binary of either file is BRIDGE in this folder.
set -u
serdi=$1 dir=$2 name=$3 bridge=$4 library=$5
status=0
fail() { echo "FAIL $*"; status=1; }

want=$(printf '%s\n' manifest.ttl "$name.ttl" "$bridge" "$library" | sort)
have=$(cd "$dir" 2>/dev/null && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
if [ "$have" != "$want" ]; then
  fail "files of $dir:"; printf '  %s\n' $have
  echo "expected:"; printf '  %s\n' $want
fi

binary='<http://lv2plug.in/ns/lv2core#binary>'
see_also='<http://www.w3.org/2000/01/rdf-schema#seeAlso>'
for f in manifest.ttl "$name.ttl"; do
  if ! triples=$("$serdi" -i turtle -o ntriples "$dir/$f" 2>&1 >/dev/null) || [ -n "$triples" ]; then
    fail "serdi on $dir/$f: $triples"
    continue
  fi
  triples=$("$serdi" -i turtle -o ntriples "$dir/$f")
  # The objects of lv2:binary, as file names.
  binaries=$(printf '%s\n' "$triples" | awk -v p="$binary" '$2 == p {print $3}' | sort -u)
  if [ "$f" = manifest.ttl ] && [ -z "$binaries" ]; then
    fail "$f names no lv2:binary"
  fi
  for b in $binaries; do
    case "$b" in
      "<file://$dir/$bridge>") ;;
      *) fail "$f: lv2:binary $b is not $dir/$bridge" ;;
    esac
  done
  if [ "$f" = manifest.ttl ] &&
     ! printf '%s\n' "$triples" | awk -v p="$see_also" '$2 == p {print $3}' | grep -qxF "<file://$dir/$name.ttl>"; then
    fail "manifest.ttl has no rdfs:seeAlso <$name.ttl>"
  fi
done
[ $status = 0 ] && echo "ok   $dir: $(echo $want); lv2:binary <$bridge>"
exit $status
