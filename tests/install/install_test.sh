#!/usr/bin/env bash
# Installs the SDK into a temporary prefix, moves the prefix elsewhere (the
# installed files must not remember where they were put), then builds the
# installed example plugin and example host, and a host on the C++ host
# library, against the installed files only: once with CMake's
# find_package(ZqPlugin) and once with pkg-config and the compilers alone.
# Then runs what it built, with the installed plugins and zqhost, and
# formats the installed manual page (MAN_PAGE, relative to the prefix; "-"
# when the build had no help2man to make it).
#
# The sine example's README is run as written (its shell blocks from
# "Build it" on, with /opt/zq standing for the prefix): the plugin as a .so
# and, through the installed toolchain file, as a .dll, each with its LV2
# bundle. lv2ls finds the bundles; the installed zqhost validates the .so
# and, under wine, the Windows zqhost.exe of WINDOWS_BUILD validates the
# .dll (left out, with a message, when that build has none).
#
#   install_test.sh BUILD_DIR SOURCE_DIR CONSUMER_DIR CMAKE C_COMPILER CXX_COMPILER GENERATOR
#                   MAKE_PROGRAM MAN_PAGE WINDOWS_BUILD
set -euo pipefail

build=$1 source=$2 consumer=$3 cmake=$4 cc=$5 cxx=$6 generator=$7 make_program=$8 man_page=$9
windows_build=${10}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zq_install_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "install test: $*" >&2
  exit 1
}

# Runs a command that must succeed and print a line matching a pattern.
expect() {
  local pattern=$1
  shift
  local out
  out=$("$@" 2>&1) || fail "'$*' failed: $out"
  grep -Eq -- "$pattern" <<<"$out" || fail "'$*' did not print /$pattern/: $out"
}

"$cmake" --install "$build" --prefix "$tmp/staged" >/dev/null
mv "$tmp/staged" "$tmp/prefix"
prefix=$tmp/prefix

libdir=
for d in lib lib64 lib/x86_64-linux-gnu; do
  [ -e "$prefix/$d/pkgconfig/zq-plugin.pc" ] && libdir=$d
done
[ -n "$libdir" ] || fail "no zq-plugin.pc under $prefix"
for f in include/zq_plugin.h include/torvu/host/plugin/plugin_library.h "$libdir/libtorvu_host_plugin.a" \
         bin/zqhost bin/zq_host_example bin/zq_lv2_ttl "$libdir/zq-plugin/torvu_osc_voice_1b.so" \
         "$libdir/zq-plugin/torvu_test_template_1_0xfb2dc1ba.so" \
         "$libdir/pkgconfig/zq-plugin-host.pc" "$libdir/cmake/ZqPlugin/ZqPluginConfig.cmake" \
         "$libdir/cmake/ZqPlugin/ZqPluginLv2.cmake" "$libdir/cmake/ZqPlugin/mingw-w64-x86_64.cmake" \
         share/zq-plugin/lv2-bridge/bridge.cpp share/zq-plugin/lv2-bridge/turtle_generator.cpp \
         share/zq-plugin/examples/sine_plugin/sine_plugin.c \
         share/zq-plugin/examples/sine_plugin/README.md \
         share/zq-plugin/examples/host_example/host_example.c; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
cmp -s "$prefix/include/zq_plugin.h" "$source/interface/zq_plugin.h" ||
  fail "the installed zq_plugin.h is not the project's"
cmp -s "$prefix/$libdir/cmake/ZqPlugin/mingw-w64-x86_64.cmake" "$source/cmake/toolchains/mingw-w64-x86_64.cmake" ||
  fail "the installed toolchain file is not the project's"

examples=$prefix/share/zq-plugin/examples
plugins=$prefix/$libdir/zq-plugin
zqhost=$prefix/bin/zqhost

# --- CMake, find_package(ZqPlugin) -----------------------------------------
configure() {
  "$cmake" -S "$1" -B "$2" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null ||
    fail "configuring $1 failed"
  "$cmake" --build "$2" >/dev/null || fail "building $1 failed"
  # Nothing of the source tree or the build tree is used, only the prefix.
  if grep -Fq -e "$source" -e "$build" "$2/compile_commands.json"; then
    fail "$1 was compiled with files outside the prefix: $(cat "$2/compile_commands.json")"
  fi
  grep -Fq "$prefix/include" "$2/compile_commands.json" || fail "$1 did not use $prefix/include"
}
configure "$examples/sine_plugin" "$tmp/cmake_sine"
configure "$examples/host_example" "$tmp/cmake_host"
cp -r "$consumer" "$tmp/consumer_src"
consumer=$tmp/consumer_src
configure "$consumer" "$tmp/cmake_consumer"

# zq_plugin_add_module exported the entry point and nothing else.
exports=$(nm -D --defined-only "$tmp/cmake_sine/sine_plugin.so" | awk '$2 ~ /^[TDBRVWiu]$/ {print $3}')
[ "$exports" = zq_plugin_init ] || fail "the find_package-built sine plugin exports: $exports"

grep -qx "plugin_dir=$plugins" "$tmp/cmake_consumer/paths.txt" ||
  fail "ZqPlugin_PLUGIN_DIR is not $plugins: $(cat "$tmp/cmake_consumer/paths.txt")"
grep -qx "zqhost=$zqhost" "$tmp/cmake_consumer/paths.txt" ||
  fail "ZqPlugin::zqhost is not $zqhost: $(cat "$tmp/cmake_consumer/paths.txt")"
grep -qx "examples=$examples" "$tmp/cmake_consumer/paths.txt" ||
  fail "ZqPlugin_EXAMPLES_DIR is not $examples: $(cat "$tmp/cmake_consumer/paths.txt")"

# --- pkg-config and the compilers ------------------------------------------
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig   # nothing from the system's
mkdir -p "$tmp/pc"
# shellcheck disable=SC2046
"$cc" -shared -fPIC -O2 -ffp-contract=off -Wall -Wextra -Werror $(pkg-config --cflags zq-plugin) \
  "$examples/sine_plugin/sine_plugin.c" -o "$tmp/pc/sine_plugin.so" -lm || fail "pkg-config plugin build"
# shellcheck disable=SC2046
"$cc" -O2 -Wall -Wextra -Werror $(pkg-config --cflags zq-plugin) "$examples/host_example/host_example.c" \
  -o "$tmp/pc/host_example" -ldl -lm || fail "pkg-config host build"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -O2 $(pkg-config --cflags zq-plugin-host) "$consumer/main.cpp" \
  -o "$tmp/pc/host_library_consumer" $(pkg-config --libs zq-plugin-host) || fail "pkg-config host library build"
[ "$(pkg-config --variable=plugindir zq-plugin)" -ef "$plugins" ] || fail "plugindir is not $plugins"

# Every installed header compiles on its own: nothing it includes was left
# out of the install.
# shellcheck disable=SC2046
printf '#include <zq_plugin.h>\n' | "$cc" -std=c11 -pedantic -Werror -fsyntax-only \
  $(pkg-config --cflags zq-plugin) -x c - || fail "the installed zq_plugin.h does not compile as C11"
for h in "$prefix"/include/torvu/host/*/*.h; do
  rel=${h#"$prefix"/include/torvu/host/}
  # shellcheck disable=SC2046
  printf '#include <%s>\n' "$rel" | "$cxx" -std=c++20 -fsyntax-only \
    $(pkg-config --cflags zq-plugin-host) -x c++ - || fail "the installed $rel does not compile alone"
done

# --- run what was built ----------------------------------------------------
for host in "$tmp/cmake_host/host_example" "$tmp/pc/host_example"; do
  for sine in "$tmp/cmake_sine/sine_plugin.so" "$tmp/pc/sine_plugin.so"; do
    expect '^note 69 \(440 Hz\): 48000 frames at 48000 Hz, peak 0\.5, rms 0\.35' "$host" "$sine"
  done
  expect '^plugin: voice osc 1b ' "$host" "$plugins/torvu_osc_voice_1b.so" 57
  expect '^plugin: test_template_1 ' "$host" "$plugins/torvu_test_template_1_0xfb2dc1ba.so"
done
for sine in "$tmp/cmake_sine/sine_plugin.so" "$tmp/pc/sine_plugin.so"; do
  expect ' passed, 0 failed$' "$zqhost" validate "$sine"
done
for consumer_bin in "$tmp/cmake_consumer/host_library_consumer" "$tmp/pc/host_library_consumer"; do
  expect '^test_template_1: peak 0\.[0-9]' "$consumer_bin" "$plugins/torvu_test_template_1_0xfb2dc1ba.so"
  expect '^example sine: peak 0\.(5|49)' "$consumer_bin" "$tmp/pc/sine_plugin.so"
done

# --- the LV2 bridge with pkg-config ----------------------------------------
# A bundle built by hand from the pkg-config variables (docs/lv2.md).
pcb=$tmp/pc/lv2/pc_sine.lv2
mkdir -p "$pcb"
cp "$tmp/pc/sine_plugin.so" "$pcb/"
# shellcheck disable=SC2046
"$cxx" -shared -O2 $(pkg-config --variable=lv2_bridge_cflags zq-plugin) \
  '-DTORVU_LV2_URI="urn:zq:test:pc_sine"' '-DTORVU_LV2_LIBRARY="sine_plugin.so"' \
  $(pkg-config --variable=lv2_bridge_sources zq-plugin) -o "$pcb/pc_sine_lv2.so" \
  $(pkg-config --variable=lv2_bridge_libs zq-plugin) ||
  fail "the pkg-config LV2 bridge build failed"
"$(pkg-config --variable=zq_lv2_ttl zq-plugin)" "$pcb/sine_plugin.so" "$pcb" pc_sine pc_sine_lv2.so \
  urn:zq:test:pc_sine || fail "zq_lv2_ttl from pkg-config failed"
[ "$(pkg-config --variable=zq_lv2_ttl zq-plugin)" -ef "$prefix/bin/zq_lv2_ttl" ] || fail "zq_lv2_ttl is not $prefix/bin/zq_lv2_ttl"
[ "$(pkg-config --variable=toolchain_mingw_w64 zq-plugin)" -ef "$prefix/$libdir/cmake/ZqPlugin/mingw-w64-x86_64.cmake" ] ||
  fail "toolchain_mingw_w64 is not the installed toolchain file"

# Lists the plugins an LV2 host finds in a folder of bundles, and fails on
# any warning or error lilv prints.
lv2_list() {
  local out
  out=$(LV2_PATH=$1 lv2ls 2>&1) || fail "lv2ls in $1 failed: $out"
  if grep -Eiq 'warn|error' <<<"$out"; then fail "lv2ls in $1 complains: $out"; fi
  printf '%s\n' "$out"
}
command -v lv2ls >/dev/null || fail "lv2ls is missing (scripts/install-deps.sh installs lilv-utils)"
[ "$(lv2_list "$tmp/pc/lv2")" = urn:zq:test:pc_sine ] || fail "lv2ls does not list the pkg-config bundle"

# --- the sine example's README, as written ------------------------------------
readme=$examples/sine_plugin/README.md
awk '/^## Build it/ {on = 1; next} on && /^## / {exit} on && /^```sh$/ {code = 1; next}
     on && /^```$/ {code = 0; next} on && code' "$readme" >"$tmp/readme.sh"
grep -q 'zqhost validate' "$tmp/readme.sh" || fail "no commands found in $readme: $(cat "$tmp/readme.sh")"
sed -i -e "s#/opt/zq/lib/#$prefix/$libdir/#g" -e "s#/opt/zq#$prefix#g" "$tmp/readme.sh"
mkdir "$tmp/readme"
(cd "$tmp/readme" && env CC="$cc" CXX="$cxx" CMAKE_GENERATOR="$generator" CMAKE_EXPORT_COMPILE_COMMANDS=ON \
   PATH="$(dirname "$make_program"):$PATH" bash -euo pipefail "$tmp/readme.sh") >"$tmp/readme.log" 2>&1 ||
  fail "the commands of $readme failed: $(cat "$tmp/readme.log")"
for pattern in ' passed, 0 failed$' '^note 57 \(220 Hz\): ' '^urn:zq:example:sine_plugin$'; do
  grep -Eq -- "$pattern" "$tmp/readme.log" || fail "the commands of $readme did not print /$pattern/: $(cat "$tmp/readme.log")"
done
sine=$tmp/readme/sine_plugin
for f in build/sine_plugin.so build/lv2/sine_plugin.lv2/sine_plugin.so build/lv2/sine_plugin.lv2/sine_plugin_lv2.so \
         build/lv2/sine_plugin.lv2/manifest.ttl build/lv2/sine_plugin.lv2/sine_plugin.ttl \
         build-windows/sine_plugin.dll build-windows/lv2/sine_plugin.lv2/sine_plugin.dll \
         build-windows/lv2/sine_plugin.lv2/sine_plugin_lv2.dll build-windows/lv2/sine_plugin.lv2/manifest.ttl \
         build-windows/lv2/sine_plugin.lv2/sine_plugin.ttl sine_plugin.so sine.wav; do
  [ -s "$sine/$f" ] || fail "the commands of $readme made no $f"
done
for b in build build-windows; do
  if grep -Fq -e "$source" -e "$build" "$sine/$b/compile_commands.json"; then
    fail "$b was compiled with files outside the prefix: $(cat "$sine/$b/compile_commands.json")"
  fi
done
cmp -s "$sine/build/sine_plugin.so" "$sine/build/lv2/sine_plugin.lv2/sine_plugin.so" ||
  fail "the Linux bundle does not hold the plugin that was built"
cmp -s "$sine/build-windows/sine_plugin.dll" "$sine/build-windows/lv2/sine_plugin.lv2/sine_plugin.dll" ||
  fail "the Windows bundle does not hold the plugin that was built"
# The Windows Turtle, written from the Linux build, is the Linux one naming
# the .dll bridge.
for f in manifest.ttl sine_plugin.ttl; do
  sed 's/<sine_plugin_lv2\.so>/<sine_plugin_lv2.dll>/' "$sine/build/lv2/sine_plugin.lv2/$f" |
    cmp -s - "$sine/build-windows/lv2/sine_plugin.lv2/$f" ||
    fail "the Windows bundle's $f is not the Linux one for the .dll: $(cat "$sine/build-windows/lv2/sine_plugin.lv2/$f")"
done
grep -Fq '<sine_plugin_lv2.dll>' "$sine/build-windows/lv2/sine_plugin.lv2/manifest.ttl" ||
  fail "the Windows manifest does not name sine_plugin_lv2.dll"
# Each bridge exports lv2_descriptor only and needs the C runtime only.
for lib in "$sine/build/lv2/sine_plugin.lv2/sine_plugin_lv2.so" "$sine/build-windows/lv2/sine_plugin.lv2/sine_plugin_lv2.dll" \
           "$pcb/pc_sine_lv2.so"; do
  out=$(TORVU_ALLOW_LOADER=1 bash "$source/tests/packaging/check_library.sh" "$lib" lv2_descriptor 2>&1) ||
    fail "$lib: $out"
done
out=$(bash "$source/tests/packaging/check_library.sh" "$sine/build-windows/sine_plugin.dll" zq_plugin_init 2>&1) ||
  fail "sine_plugin.dll: $out"
for b in build build-windows; do
  [ "$(lv2_list "$sine/$b/lv2")" = urn:zq:example:sine_plugin ] || fail "lv2ls does not list $b/lv2/sine_plugin.lv2"
done
# With the LV2 vocabularies, lilv reads it as an instrument.
expect 'Class: +Instrument' env LV2_PATH="$sine/build/lv2:/usr/lib/lv2" lv2info urn:zq:example:sine_plugin
# Debian's schema validator finds no error in either bundle (it exits 0
# whatever it finds: its count is the verdict).
command -v lv2_validate >/dev/null || fail "lv2_validate is missing (scripts/install-deps.sh installs lv2-dev and sordi)"
for b in build build-windows; do
  d=$sine/$b/lv2/sine_plugin.lv2
  out=$(lv2_validate "$d/manifest.ttl" "$d/sine_plugin.ttl" 2>&1) || fail "lv2_validate on $d failed: $out"
  grep -q 'Found 0 errors among' <<<"$out" && ! grep -Eq 'error:|warning:' <<<"$out" ||
    fail "lv2_validate finds errors in $d: $out"
done

# The .dll under wine, with this project's Windows zqhost.exe (an SDK
# installed from the Linux build has none): it passes validation, and the
# Windows zq_lv2_ttl.exe, reading the .dll itself, writes the same Turtle.
win_bin=$windows_build/bin
if [ -f "$win_bin/zqhost.exe" ] && [ -f "$win_bin/zq_lv2_ttl.exe" ] && command -v wine >/dev/null; then
  export WINEPREFIX=$windows_build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  [ -d "$WINEPREFIX" ] || wine wineboot --init >/dev/null 2>&1 || fail "wine cannot set up $WINEPREFIX"
  expect ' passed, 0 failed' wine "$win_bin/zqhost.exe" validate "Z:$sine/build-windows/sine_plugin.dll"
  mkdir "$tmp/wine_ttl"
  wine "$win_bin/zq_lv2_ttl.exe" "Z:$sine/build-windows/sine_plugin.dll" "Z:$tmp/wine_ttl" sine_plugin \
    sine_plugin_lv2.dll urn:zq:example:sine_plugin >/dev/null 2>&1 || fail "zq_lv2_ttl.exe under wine failed"
  for f in manifest.ttl sine_plugin.ttl; do
    cmp -s "$tmp/wine_ttl/$f" "$sine/build-windows/lv2/sine_plugin.lv2/$f" ||
      fail "zq_lv2_ttl.exe writes another $f from the .dll: $(cat "$tmp/wine_ttl/$f")"
  done
else
  echo "install test: no Windows zqhost.exe and zq_lv2_ttl.exe in $win_bin (or no wine): sine_plugin.dll is not validated under wine"
fi

# --- the manual page ----------------------------------------------------------
# It formats without a warning, and for every subcommand the installed
# zqhost lists it has a section with its usage line and every long option
# its --help names, so a page left behind by the program shows.
if [ "$man_page" = - ]; then
  echo "install test: zqhost.1 was not built (help2man is missing), its checks are left out"
else
  page=$prefix/$man_page
  [ -s "$page" ] || fail "$man_page is not installed"
  command -v groff >/dev/null || fail "groff is missing (scripts/install-deps.sh installs groff-base)"
  # Plain text on one long line per paragraph, no hyphenation, so that
  # every option appears whole.
  groff -man -Tutf8 -P-cbu -rLL=1000n -rHY=0 -ww "$page" >"$tmp/zqhost.txt" 2>"$tmp/groff.err" ||
    fail "groff cannot format $man_page: $(cat "$tmp/groff.err")"
  [ ! -s "$tmp/groff.err" ] || fail "groff warns about $man_page: $(cat "$tmp/groff.err")"
  commands=$("$zqhost" --help | awk '/^Subcommands:/ {list = 1; next} list && /^  [a-z]/ {print $1; next} list {exit}')
  [ -n "$commands" ] || fail "'zqhost --help' lists no subcommands: $("$zqhost" --help)"
  for c in $commands; do
    # The section runs from its heading to the next heading.
    awk -v heading="   zqhost $c" '$0 == heading {on = 1; next} on && /^(   )?[^ ]/ {exit} on' \
      "$tmp/zqhost.txt" >"$tmp/section.txt"
    [ -s "$tmp/section.txt" ] || fail "$man_page has no section for 'zqhost $c'"
    usage=$("$zqhost" "$c" --help | sed -n 's/^Usage: [^ ]* /zqhost /p')
    grep -Fq -- "$usage" "$tmp/section.txt" || fail "$man_page does not show '$usage'"
    for option in $("$zqhost" "$c" --help | grep -Eo -- '--[a-z][a-z-]*' | sort -u); do
      grep -Fq -- "$option" "$tmp/section.txt" || fail "$man_page does not mention 'zqhost $c $option'"
    done
  done
  for heading in 'EXIT STATUS' 'OUTPUT FILES'; do
    grep -qx "$heading" "$tmp/zqhost.txt" || fail "$man_page has no $heading section"
  done
fi

echo "install test: installed, moved, built with find_package and pkg-config, ran the sine example's README, and read zqhost.1"
