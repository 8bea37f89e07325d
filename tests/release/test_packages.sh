#!/usr/bin/env bash
# Unpacks each release package and uses what is in it, as a user would:
#
#   the .deb, through dpkg-deb -x into a temporary root: its fields, owners
#     and modes, lintian without errors, zqhost --version, a note rendered
#     with each plugin from the unpacked /usr/lib (the same bytes as the
#     build renders), lv2ls finding both bundles on LV2_PATH with the
#     project's version, pkg-config and the CMake package at the version,
#     the manual pages;
#   the tarball: one folder, README and LICENSE, its zqhost --version;
#   the zip, unpacked into a folder with a non-ASCII name and used under
#     wine: zqhost.exe needs no DLL beside the system's, --version,
#     validate of both plugins, and a note rendered into a WAV of the
#     expected size, the same bytes as the Linux render, under a file name
#     with non-ASCII characters.
#
#   test_packages.sh LINUX_BUILD PACKAGES_DIR [WINDOWS_BUILD]
#
# WINDOWS_BUILD's wine prefix is used when there is one (a new prefix takes
# a while to set up).
set -euo pipefail

linux_build=$(realpath "$1")
packages=$(realpath "$2")
windows_build=${3:+$(realpath "$3")}

version=$(sed -n 's/^#define TORVU_VERSION "\(.*\)"$/\1/p' "$linux_build/generated/torvu_version.h")
minor=$(sed -n 's/^#define TORVU_VERSION_MINOR //p' "$linux_build/generated/torvu_version.h")
patch=$(sed -n 's/^#define TORVU_VERSION_PATCH //p' "$linux_build/generated/torvu_version.h")
[ -n "$version" ] || { echo "package test: no version in $linux_build" >&2; exit 1; }

deb=$packages/torvu-voices_${version}_amd64.deb
tarball=$packages/torvu-voices-$version-linux-x86_64.tar.gz
zip=$packages/torvu-voices-$version-windows-x64.zip

tmp=$(mktemp -d "${TMPDIR:-/tmp}/torvu_package_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "package test: $*" >&2
  failures=$((failures + 1))
}

# Runs a command that must succeed and print (stdout and stderr) a line
# matching a pattern.
expect() {
  local pattern=$1
  shift
  local out
  if ! out=$("$@" 2>&1); then
    fail "'$*' failed: $out"
  elif ! grep -Eq -- "$pattern" <<<"${out//$'\r'/}"; then
    fail "'$*' did not print /$pattern/: $out"
  fi
}

# One note, its length exact (no release, no tail), 16-bit stereo WAV:
# 44 bytes of header and 0.25 s * 48000 frames * 2 channels * 2 bytes.
note_args=(--note 57 --seconds 0.25 --release 0 --tail 0 --format s16)
note_size=$((44 + 12000 * 2 * 2))
plugins=(torvu_osc_voice_1b torvu_test_template_1_0xfb2dc1ba)
bundles=(torvu_osc_voice_1b torvu_test_template_1)
for p in "${plugins[@]}"; do
  "$linux_build/bin/zqhost" render "$linux_build/bin/$p.so" "${note_args[@]}" -o "$tmp/build-$p.wav" >/dev/null
done

# --- the .deb ---------------------------------------------------------------
if [ ! -f "$deb" ]; then
  fail "$deb is missing"
else
  info=$(dpkg-deb -I "$deb")
  field() { sed -n "s/^ $1: //p" <<<"$info"; }
  [ "$(field Package)" = torvu-voices ] || fail "Package is '$(field Package)'"
  [ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
  [ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
  for f in Maintainer Installed-Size Section Priority Description; do
    [ -n "$(field "$f")" ] || fail "the control file has no $f"
  done
  [[ $(field Installed-Size) =~ ^[0-9]+$ ]] || fail "Installed-Size is '$(field Installed-Size)'"
  depends=" $(field Depends | sed 's/ ([^)]*)//g; s/,/ /g') "
  for d in libc6 libstdc++6 libsndfile1 libfftw3-single3 libcairo2 fonts-dejavu-core; do
    [[ $depends == *" $d "* ]] || fail "Depends does not name $d: $(field Depends)"
  done
  # Owners root, folders 0755, files 0644 but the programs (0755).
  while read -r mode owner _ _ _ path; do
    [ "$owner" = root/root ] || fail "$path is owned by $owner"
    case $mode in
      d*) [ "$mode" = drwxr-xr-x ] || fail "folder $path has mode $mode" ;;
      -*)
        if [[ $path == ./usr/bin/* ]]; then
          [ "$mode" = -rwxr-xr-x ] || fail "program $path has mode $mode"
        else
          [ "$mode" = -rw-r--r-- ] || fail "file $path has mode $mode"
        fi ;;
      *) fail "$path is neither a file nor a folder ($mode)" ;;
    esac
  done < <(dpkg-deb -c "$deb")

  lint=$(lintian --fail-on error "$deb" 2>&1) || fail "lintian reports errors: $lint"
  grep -q '^E:' <<<"$lint" && fail "lintian: $lint"

  root=$tmp/deb
  dpkg-deb -x "$deb" "$root"
  usr=$root/usr
  expect "^zqhost $version\$" "$usr/bin/zqhost" --version
  for p in "${plugins[@]}"; do
    so=$(find "$usr/lib" -path '*/lv2' -prune -o -name "$p.so" -print)
    if [ "$(wc -l <<<"$so")" -ne 1 ] || [ -z "$so" ]; then
      fail "$p.so is not once under /usr/lib (outside lv2/): $so"
      continue
    fi
    if "$usr/bin/zqhost" render "$so" "${note_args[@]}" -o "$tmp/deb-$p.wav" >/dev/null 2>"$tmp/err"; then
      cmp -s "$tmp/deb-$p.wav" "$tmp/build-$p.wav" ||
        fail "the packaged zqhost and $p.so render other bytes than the build"
    else
      fail "the packaged zqhost did not render with $so: $(cat "$tmp/err")"
    fi
  done
  for f in "$usr"/bin/* "$usr"/lib/lv2/*/*.so; do
    file -b "$f" | grep -q ', stripped' || fail "$f is not stripped"
  done
  found=$(LV2_PATH=$usr/lib/lv2 lv2ls | sort | tr '\n' ' ')
  [ "$found" = "urn:torvu:lv2:torvu_osc_voice_1b urn:torvu:lv2:torvu_test_template_1 " ] ||
    fail "lv2ls on the packaged bundles found: $found"
  for b in "${bundles[@]}"; do
    ttl=$usr/lib/lv2/$b.lv2/$b.ttl
    grep -q "lv2:minorVersion $minor ;" "$ttl" && grep -q "lv2:microVersion $patch ;" "$ttl" ||
      fail "$b.lv2 does not carry the version $minor.$patch"
  done
  # The Python module, when the build has it: Debian's Python imports it
  # from the package's dist-packages, and the package depends on both.
  if [ -d "$usr/lib/python3/dist-packages/torvu_voices" ]; then
    osc_so=$(find "$usr/lib" -path '*/lv2' -prune -o -name "torvu_osc_voice_1b.so" -print)
    got=$(PYTHONPATH=$usr/lib/python3/dist-packages /usr/bin/python3 -c \
      "import sys, torvu_voices as tv; print(tv.render(tv.Plugin(sys.argv[1]), 57, seconds=0.1).shape[1])" \
      "$osc_so" 2>&1) || fail "the packaged Python module does not render: $got"
    [ "$got" = 2 ] || fail "the packaged Python module rendered: $got"
    dpkg-deb -f "$deb" Depends | grep -q 'python3-numpy' || fail "the package does not depend on python3-numpy"
  fi
  pc=$(dirname "$(find "$usr/lib" -name zq-plugin.pc)")
  expect "^$version\$" env PKG_CONFIG_PATH="$pc" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --modversion zq-plugin
  expect "^$version\$" env PKG_CONFIG_PATH="$pc" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --modversion zq-plugin-host
  [ -f "$usr/include/zq_plugin.h" ] || fail "/usr/include/zq_plugin.h is missing"
  config_version=$(find "$usr/lib" -name ZqPluginConfigVersion.cmake)
  grep -q "PACKAGE_VERSION \"$version\"" "$config_version" || fail "the CMake package is not at $version"
  for page in zqhost zq_lv2_ttl zq_host_example; do
    gz=$usr/share/man/man1/$page.1.gz
    if [ ! -f "$gz" ]; then
      fail "$page.1.gz is missing"
    else
      warnings=$(zcat "$gz" | groff -man -Tutf8 -ww -z 2>&1) && [ -z "$warnings" ] ||
        fail "$page.1 does not format cleanly: $warnings"
    fi
  done
  doc=$usr/share/doc/torvu-voices
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" &&
    grep -q '^License: ISC' "$doc/copyright" || fail "the copyright file is not machine-readable ISC"
  [ -f "$doc/changelog.gz" ] || fail "the package has no changelog"
  find "$usr" -iname '*.ttf' | grep -q . && fail "the .deb ships a font (it depends on fonts-dejavu-core)"
fi

# --- the tarball ------------------------------------------------------------
if [ ! -f "$tarball" ]; then
  fail "$tarball is missing"
else
  mkdir "$tmp/tar"
  tar -C "$tmp/tar" -xzf "$tarball"
  top=torvu-voices-$version-linux-x86_64
  [ "$(ls "$tmp/tar")" = "$top" ] || fail "the tarball holds $(ls "$tmp/tar"), not one folder $top"
  for f in README.md LICENSE bin/zqhost include/zq_plugin.h lib/lv2/torvu_osc_voice_1b.lv2/manifest.ttl; do
    [ -f "$tmp/tar/$top/$f" ] || fail "the tarball has no $top/$f"
  done
  expect "^zqhost $version\$" "$tmp/tar/$top/bin/zqhost" --version
fi

# --- the zip, under wine ----------------------------------------------------
if [ ! -f "$zip" ]; then
  fail "$zip is missing"
else
  place=$tmp/Klänge-音
  mkdir "$place"
  (cd "$place" && cmake -E tar xf "$zip")
  top=torvu-voices-$version-windows-x64
  [ "$(ls "$place")" = "$top" ] || fail "the zip holds $(ls "$place"), not one folder $top"
  dir=$place/$top
  for f in zqhost.exe torvu_osc_voice_1b.dll torvu_test_template_1_0xfb2dc1ba.dll DejaVuSans.ttf \
           DejaVuSans-LICENSE.txt LICENSE.txt README.md sdk/include/zq_plugin.h \
           sdk/examples/sine_plugin/sine_plugin.c sdk/examples/host_example/host_example.c \
           LV2/torvu_osc_voice_1b.lv2/torvu_osc_voice_1b_lv2.dll \
           LV2/torvu_osc_voice_1b.lv2/torvu_osc_voice_1b.dll \
           LV2/torvu_test_template_1.lv2/torvu_test_template_1_lv2.dll \
           LV2/torvu_test_template_1.lv2/manifest.ttl; do
    [ -f "$dir/$f" ] || fail "the zip has no $top/$f"
  done
  grep -q 'ISC' "$dir/LICENSE.txt" || fail "LICENSE.txt is not the ISC license"
  # A user's machine has the system's DLLs and nothing of mingw-w64.
  imports=$(x86_64-w64-mingw32-objdump -p "$dir/zqhost.exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z')
  while read -r dll; do
    case $dll in
      kernel32.dll | user32.dll | advapi32.dll | shell32.dll | ole32.dll | gdi32.dll | msvcrt.dll | \
        ws2_32.dll | bcrypt.dll | shlwapi.dll | api-ms-win-*.dll | ucrtbase.dll | dbghelp.dll | psapi.dll) ;;
      *) fail "zqhost.exe needs $dll, which a Windows machine does not have" ;;
    esac
  done <<<"$imports"

  if [ -n "$windows_build" ] && [ -d "$windows_build/wineprefix" ]; then
    export WINEPREFIX=$windows_build/wineprefix
  fi
  # The folder's name reaches zqhost.exe as wine turns the UTF-8 command
  # line into UTF-16.
  wine_run() { LC_ALL=C.UTF-8 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= wine "$@"; }
  win=Z:$dir
  expect "^zqhost $version\$" wine_run "$dir/zqhost.exe" --version
  for p in "${plugins[@]}"; do
    expect "^[0-9]+ passed, 0 failed" wine_run "$dir/zqhost.exe" validate "$win/$p.dll"
  done
  out_name=Note-é-音.wav
  if wine_run "$dir/zqhost.exe" render "$win/torvu_test_template_1_0xfb2dc1ba.dll" "${note_args[@]}" \
      -o "$win/$out_name" >"$tmp/err" 2>&1; then
    if [ ! -f "$dir/$out_name" ]; then
      fail "zqhost.exe render did not write $dir/$out_name: $(ls "$dir")"
    else
      size=$(stat -c %s "$dir/$out_name")
      [ "$size" -eq "$note_size" ] || fail "zqhost.exe rendered $size bytes, not $note_size"
      cmp -s "$dir/$out_name" "$tmp/build-torvu_test_template_1_0xfb2dc1ba.wav" ||
        fail "zqhost.exe renders other bytes than the Linux build"
    fi
  else
    fail "zqhost.exe render failed: $(cat "$tmp/err")"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures failures" >&2
  exit 1
fi
echo "package test: the .deb, the tarball and the zip of $version work"
