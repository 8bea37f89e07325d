#!/usr/bin/env bash
# Runs every harness of a fuzz build for SECONDS each, from the committed
# corpus and reproducers; new inputs go to BUILD/corpus/<name>, crashes to
# BUILD/artifacts/<name>/. Prints the executions and the rate of each, and
# exits 1 when a harness found a crash.
#   fuzz/run_fuzzers.sh BUILD [SECONDS]
set -uo pipefail

build=${1:?usage: run_fuzzers.sh BUILD [SECONDS]}
seconds=${2:-300}
here=$(cd "$(dirname "$0")" && pwd)
case $seconds in
  ''|*[!0-9]*) echo "run_fuzzers.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

status=0
summary=()
for bin in "$build"/bin/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  dirs=("$here/corpus/$name")
  [ -d "$here/regressions/$name" ] && dirs+=("$here/regressions/$name")
  for d in $(awk -v n="$name" '$1 == n { $1 = ""; print }' "$here/seed_dirs.txt"); do
    dirs+=("$here/../$d")
  done
  log="$build/artifacts/$name.log"
  echo "== $name: $seconds s"
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work" "${dirs[@]}" > "$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if [ $rc -ne 0 ]; then
    status=1
    grep -E 'failed|ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -20
    summary+=("$(printf '%-22s %12s %9s  FOUND A CRASH (see %s)' "$name" "${execs:-?}" "${rate:-?}" "$log")")
  else
    summary+=("$(printf '%-22s %12s %9s' "$name" "$execs" "$rate")")
  fi
done

echo
printf '%-22s %12s %9s   (%s s each)\n' harness executions 'execs/s' "$seconds"
printf '%s\n' "${summary[@]}"
exit $status
