#!/usr/bin/env bash
# same_bits.sh LINUX_BUILD WINDOWS_BUILD   compare the Linux and Windows plugins
# same_bits.sh --native RENDER_HASH        compare the two paths of one build
#
# Runs render_hash on the default render path and with TORVU_SIMD forcing
# each path the machine runs (render_hash --paths, natively and under wine
# for the Windows build) and fails unless every run prints the same hashes.
# A path the machine does not run must be refused: the plugins give no
# descriptor and say why.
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

passed=0 failed=0
# every_path LABEL COMMAND...: the default path, then each path forced
every_path() {
  local label=$1; shift
  local p paths
  paths=$("$@" --paths | tr -d '\r') || { echo "FAIL $label: render_hash --paths failed"; exit 1; }
  run "$label, default path" "$@"
  for p in $paths; do run "$label, TORVU_SIMD=$p" env TORVU_SIMD=$p "$@"; done
  # one value the plugins cannot take on any machine: refused, with the reason
  local out
  if out=$(env TORVU_SIMD=neon "$@" 2>&1); then
    echo "FAIL $label, TORVU_SIMD=neon: rendered instead of refusing"; failed=$((failed + 1))
  elif [[ "$out" != *"TORVU_SIMD=neon names no render path"* || "$out" != *"gave no descriptor"* ]]; then
    echo "FAIL $label, TORVU_SIMD=neon: refused without saying why:"; printf '  %s\n' "$out"
    failed=$((failed + 1))
  else
    echo "ok   $label, TORVU_SIMD=neon: refused, the plugin says why"; passed=$((passed + 1))
  fi
}

if [ "${1:-}" = "--native" ]; then
  every_path "native" "$2"
else
  linux=$1 windows=$2
  export WINEPREFIX="$(cd "$windows" && pwd)/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  [ -d "$WINEPREFIX" ] || wine wineboot --init > /dev/null 2>&1
  every_path "linux" "$linux/bin/render_hash"
  every_path "windows" wine "$windows/bin/render_hash.exe"
fi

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
# zqhost render and zqhost batch: the same samples and the same files on
# Linux and under wine, for both plugins.
if [ "${1:-}" != "--native" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/linux" "$scratch/windows"
  phrase="$(cd "$(dirname "$0")/../.." && pwd)/examples/phrase.mid"
  check() {  # check LABEL FILE...: each FILE the same bytes in $scratch/linux and $scratch/windows
    local label=$1; shift
    local f ok=1
    for f in "$@"; do
      if [ ! -s "$scratch/linux/$f" ] || [ ! -s "$scratch/windows/$f" ] ||
         ! cmp -s "$scratch/linux/$f" "$scratch/windows/$f"; then
        ok=0; echo "FAIL $label: $f differs between Linux and Windows (or is missing)"
      fi
    done
    if [ "$ok" = 1 ]; then echo "ok   $label: the same bytes on Linux and Windows"; passed=$((passed + 1))
    else failed=$((failed + 1)); fi
  }
  zq_both() {  # zq_both ARGS...: zqhost on Linux, zqhost.exe under wine; in ARGS {bin} is the
               # build's bin folder, {lib} the library suffix and @ the platform's scratch folder
    local args_l=() args_w=() a l w
    for a in "$@"; do
      l=${a//"{bin}"/$linux/bin}; l=${l//"{lib}"/.so}; l=${l//@/$scratch/linux}
      w=${a//"{bin}"/$windows/bin}; w=${w//"{lib}"/.dll}; w=${w//@/$scratch/windows}
      args_l+=("$l"); args_w+=("$w")
    done
    "$linux/bin/zqhost" "${args_l[@]}" > "$scratch/linux.out" 2>&1 ||
      { echo "zqhost ${args_l[*]} failed:"; cat "$scratch/linux.out"; }
    wine "$windows/bin/zqhost.exe" "${args_w[@]}" > "$scratch/windows.out" 2>&1 ||
      { echo "zqhost.exe ${args_w[*]} failed:"; cat "$scratch/windows.out"; }
  }
  for p in torvu_osc_voice_1b torvu_test_template_1_0xfb2dc1ba; do
    zq_both render "{bin}/$p{lib}" --note 57 --seconds 1 -o "@/$p.note.wav"
    zq_both render "{bin}/$p{lib}" --midi "$phrase" --threads 4 -o "@/$p.phrase.wav"
    # FLAC of a phrase: its encoder's choices must not depend on the
    # processor or the C library (a short note alone did not show it).
    zq_both render "{bin}/$p{lib}" --midi "$phrase" -o "@/$p.phrase.flac"
    check "render $p, a note and a MIDI file" "$p.note.wav" "$p.phrase.wav" "$p.phrase.flac"
  done
  # An input read through libsndfile on both.
  zq_both render "{bin}/torvu_test_template_1_0xfb2dc1ba{lib}" --input "@/torvu_osc_voice_1b.phrase.wav" \
    --note 57 -o "@/input.wav"
  check "render --input" input.wav
  # Batches: a grid into WAV and FLAC, and random jobs; every file of the
  # manifest with its SHA-256, and the files themselves.
  digests() {  # digests MANIFEST: "file sha256" per job
    sed -e 's/.*"file":"\([^"]*\)".*[,{]"sha256":"\([0-9a-f]*\)".*/\1 \2/' "$1" | tr -d '\r'
  }
  zq_both batch "{bin}/torvu_osc_voice_1b{lib}" --notes 48:60:12 --velocities 64,127 --param fm=0.1:0.6:2 \
    --seconds 0.25 --jobs 2 -o "@/grid"
  zq_both batch "{bin}/torvu_osc_voice_1b{lib}" --notes 45,57 --seconds 0.25 --container flac -o "@/flac"
  zq_both batch "{bin}/torvu_test_template_1_0xfb2dc1ba{lib}" --random 4 --seed 5 --seconds 0.25 -o "@/random"
  for b in grid flac random; do
    lin=$(digests "$scratch/linux/$b/manifest.jsonl" 2>/dev/null)
    win=$(digests "$scratch/windows/$b/manifest.jsonl" 2>/dev/null)
    if [ -n "$lin" ] && [ "$lin" = "$win" ]; then
      echo "ok   batch $b: the same SHA-256 for each of its $(printf '%s\n' "$lin" | wc -l) files"
      passed=$((passed + 1))
    else
      echo "FAIL batch $b: its manifests differ:"; diff <(printf '%s\n' "$lin") <(printf '%s\n' "$win") | head -5
      failed=$((failed + 1))
    fi
  done
fi
echo "same bits: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
