#!/usr/bin/env bash
# The demo: renders a MIDI phrase through the oscillator and a tone with an
# input file through the template, draws both, and validates both plugins.
#
#   bash examples/demo.sh BUILD_DIR OUT_DIR     (make demo: build/linux-release out/demo)
set -uo pipefail

build=${1:-build/linux-release}
out=${2:-out/demo}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$build/bin
zqhost=$bin/zqhost
osc=$bin/torvu_osc_voice_1b.so
tpl=$bin/torvu_test_template_1_0xfb2dc1ba.so

for f in "$zqhost" "$osc" "$tpl"; do
  if [ ! -e "$f" ]; then
    echo "demo: $f is missing; build first (make linux)" >&2
    exit 1
  fi
done
mkdir -p "$out"

failed=0
summaries=()

# Runs one step, keeps its last stdout line as the summary, and goes on
# after a failure so that every step reports.
step() {
  local label=$1
  shift
  echo "== $label"
  local log
  log=$("$@")
  local rc=$?
  printf '%s\n' "$log"
  if [ $rc -ne 0 ]; then
    echo "demo: '$label' failed with exit status $rc" >&2
    failed=1
    summaries+=("$label: FAILED (exit $rc)")
  else
    summaries+=("$label: $(printf '%s\n' "$log" | tail -n 1)")
  fi
  # A validate report's warnings, one line each: check and the start of
  # the reason.
  local w
  while IFS= read -r w; do
    summaries+=("    $(printf '%s' "$w" | sed -E 's/^ +WARN +([^ ]+) +/warning \1: /' | cut -c1-110)...")
  done < <(printf '%s\n' "$log" | grep -E '^ +WARN ')
}

# The phrase: a rising line, a note bent up a whole tone, a closing chord.
# fm and color shape the spectrum, cutoff is automated over the phrase and
# controller 74 in the file moves the second filter.
step "oscillator phrase" "$zqhost" render "$osc" --midi "$here/phrase.mid" \
  --param fm=0.4 --param vsync_off=0.5 --param res=0.3 --param color=0.2 \
  --automate cutoff=0:0.4,2:0.65,4:0.45 --cc 74=flt_off:0.48:0.55 \
  --release 40 -o "$out/phrase.wav" --png "$out/phrase.png"

# The template's partials on A3 with a beat fed into its input.
step "template tone with input" "$zqhost" render "$tpl" --note 57 --seconds 1.5 \
  --param amp=0.4 --input "$here/pulse.wav" -o "$out/tone.wav" --png "$out/tone.png"

step "validate oscillator" "$zqhost" validate "$osc"
step "validate template" "$zqhost" validate "$tpl"

echo
echo "Files in $out:"
for f in phrase.wav phrase.png tone.wav tone.png; do
  if [ -e "$out/$f" ]; then echo "  $out/$f"; fi
done
echo
echo "Summary:"
for s in "${summaries[@]}"; do echo "  $s"; done
exit $failed
