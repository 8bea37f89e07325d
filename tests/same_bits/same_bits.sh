#!/usr/bin/env bash
# same_bits.sh LINUX_BUILD WINDOWS_BUILD   compare the Linux and Windows plugins
# same_bits.sh --native RENDER_HASH        compare the two paths of one build
#
# Runs render_hash on the default render path and with TORVU_SIMD=sse2
# (natively, and under wine for the Windows build) and fails unless every
# run prints the same hashes.
set -u
runs=()
outs=()
run() {  # run LABEL COMMAND...
  local label=$1; shift
  local out
  if ! out=$("$@" 2>&1); then
    echo "FAIL $label: render_hash failed:"; printf '%s\n' "$out"
    exit 1
  fi
  runs+=("$label"); outs+=("$out")
}

if [ "${1:-}" = "--native" ]; then
  bin=$2
  run "default path" "$bin"
  run "TORVU_SIMD=sse2" env TORVU_SIMD=sse2 "$bin"
else
  linux=$1 windows=$2
  export WINEPREFIX="$(cd "$windows" && pwd)/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  [ -d "$WINEPREFIX" ] || wine wineboot --init > /dev/null 2>&1
  run "linux, default path" "$linux/bin/render_hash"
  run "linux, TORVU_SIMD=sse2" env TORVU_SIMD=sse2 "$linux/bin/render_hash"
  run "windows, default path" wine "$windows/bin/render_hash.exe"
  run "windows, TORVU_SIMD=sse2" env TORVU_SIMD=sse2 wine "$windows/bin/render_hash.exe"
fi

passed=0 failed=0
echo "${runs[0]}:"; printf '%s\n' "${outs[0]//$'\r'/}" | sed 's/^/  /'
for i in "${!runs[@]}"; do
  [ "$i" -eq 0 ] && continue
  if [ "${outs[$i]//$'\r'/}" = "${outs[0]//$'\r'/}" ]; then
    echo "ok   ${runs[$i]}: same bits"; passed=$((passed + 1))
  else
    echo "FAIL ${runs[$i]} differs:"; printf '  %s\n' "${outs[$i]//$'\r'/}"; failed=$((failed + 1))
  fi
done
# The jobs a random batch draws from its seed: the same on both platforms
# (the library digest aside, which differs between a .so and a .dll).
if [ "${1:-}" != "--native" ]; then
  list_args=(--list --random 50 --seed 11 --notes 36:84 --param fm=0:0.5 --mod detune=-0.1:0.1)
  strip_lib='s/"library_sha256":"[0-9a-f]*"//; s/\r$//'
  # The jobs are compared as zqhost prints them on standard output; what goes
  # to standard error (wine's own messages among it) is shown, not compared.
  lin=$("$linux/bin/zqhost" batch "$linux/bin/torvu_osc_voice_1b.so" "${list_args[@]}" | sed -e "$strip_lib")
  win=$(wine "$windows/bin/zqhost.exe" batch "$windows/bin/torvu_osc_voice_1b.dll" "${list_args[@]}" | sed -e "$strip_lib")
  if [ -n "$lin" ] && [ "$lin" = "$win" ]; then
    echo "ok   batch --random: the same 50 jobs on Linux and Windows"; passed=$((passed + 1))
  else
    echo "FAIL batch --random draws other jobs on Windows:"; diff <(printf '%s\n' "$lin") <(printf '%s\n' "$win") | head -5
    failed=$((failed + 1))
  fi
fi
echo "same bits: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
