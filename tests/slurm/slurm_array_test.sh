#!/bin/bash
# zqhost batch as a Slurm job array on a real one-node cluster, started here
# in a temporary folder with ports of its own: examples/slurm/render-dataset.sbatch
# renders a 4-task array of 40 jobs with --shard auto and joins it with
# zqhost manifest (the dependent job); the result is the manifest and the
# files of one run on one machine. Then a task cancelled while it renders
# is requeued, finishes its shard with --resume, and the set is whole; an
# output removed makes zqhost manifest exit 1 naming its job.
#
#   slurm_array_test.sh ZQHOST PLUGIN SBATCH_SCRIPT
#
# Needs root (the daemons; munged runs as munge) and slurm-wlm and munge
# (scripts/install-deps.sh); skipped otherwise (exit 77). slurmctld and
# slurmd are stopped by their pid files when it ends, however it ends;
# munged is left running only if it was running before. KEEP_SLURM_TEST=1
# keeps the temporary folder (configuration, logs, the sets).
set -euo pipefail

ZQHOST=$(realpath "$1")
PLUGIN=$(realpath "$2")
SBATCH_SCRIPT=$(realpath "$3")
# 40 jobs of 20-second notes: each task renders its 10 in about two
# seconds on one core, long enough to be cancelled in the middle.
BATCH_ARGS="--random 40 --seed 11 --seconds 20 --format s16"

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || skip "the Slurm test starts slurmctld, slurmd and munged, which takes root; run it as root"
for p in slurmctld slurmd sbatch sinfo squeue scancel scontrol munged munge unmunge; do
  command -v "$p" >/dev/null || skip "$p is not installed (scripts/install-deps.sh installs slurm-wlm and munge)"
done

T=$(mktemp -d /tmp/zqhost_slurm.XXXXXX)
chmod 755 "$T"
started_munged=0
stop_by_pid_file() {
  local f=$1 pid
  [ -s "$f" ] || return 0
  pid=$(cat "$f")
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  stop_by_pid_file "$T/slurmd.pid"
  stop_by_pid_file "$T/slurmctld.pid"
  [ "$started_munged" = 1 ] && stop_by_pid_file /run/munge/munged.pid
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
    for log in "$T"/slurmctld.log "$T"/slurmd.log "$T"/logs/*; do
      [ -f "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }
    done
  fi
  if [ -n "${KEEP_SLURM_TEST:-}" ]; then echo "kept $T"; else rm -rf "$T"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

t0=$SECONDS
say() { echo "[$((SECONDS - t0)) s] $*"; }

# munged: the one running, or one started for the test.
if ! munge -n </dev/null 2>/dev/null | unmunge >/dev/null 2>&1; then
  if [ ! -f /etc/munge/munge.key ]; then
    install -d -o munge -g munge -m 0700 /etc/munge
    dd if=/dev/urandom of=/etc/munge/munge.key bs=1024 count=1 status=none
    chown munge:munge /etc/munge/munge.key
    chmod 0400 /etc/munge/munge.key
  fi
  install -d -o munge -g munge -m 0755 /run/munge
  install -d -o munge -g munge -m 0700 /var/lib/munge /var/log/munge
  su -s /bin/sh munge -c /usr/sbin/munged
  started_munged=1
  for _ in $(seq 50); do munge -n </dev/null 2>/dev/null | unmunge >/dev/null 2>&1 && break; sleep 0.1; done
  munge -n </dev/null 2>/dev/null | unmunge >/dev/null 2>&1 || fail "munged did not start"
fi

# Two ports nobody listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    ss -Hltn "sport = :$p" 2>/dev/null | grep -q . || { echo "$p"; return; }
  done
}
ctld_port=$(free_port)
slurmd_port=$(free_port)
[ "$slurmd_port" != "$ctld_port" ] || slurmd_port=$((ctld_port + 1))

node=$(hostname -s)
cpus=$(nproc)
mkdir -p "$T/state" "$T/spool" "$T/logs"
export SLURM_CONF=$T/slurm.conf
cat >"$SLURM_CONF" <<CONF
ClusterName=zqhosttest
SlurmctldHost=$node(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
StateSaveLocation=$T/state
SlurmdSpoolDir=$T/spool
SlurmctldPidFile=$T/slurmctld.pid
SlurmdPidFile=$T/slurmd.pid
SlurmctldLogFile=$T/slurmctld.log
SlurmdLogFile=$T/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
MpiDefault=none
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SlurmctldTimeout=30
SlurmdTimeout=30
KillWait=5
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=zqhost Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF

slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
for _ in $(seq 200); do
  [ "$(sinfo -h -o %t 2>/dev/null)" = idle ] && break
  sleep 0.1
done
[ "$(sinfo -h -o %t 2>/dev/null)" = idle ] || fail "the node is not idle: $(sinfo 2>&1)"
say "one-node cluster up: $node, $cpus CPUs, ports $ctld_port and $slurmd_port"

# What one run on one machine gives.
# shellcheck disable=SC2086
"$ZQHOST" batch "$PLUGIN" $BATCH_ARGS -o "$T/one" -q >/dev/null
hashes() { (cd "$1" && sha256sum ./*.wav); }
say "one run: $(wc -l <"$T/one/manifest.jsonl") jobs"

# Submits the example into $1; sets `array` and `join`.
submit() {
  local said
  said=$(cd "$T" && OUT=$1 ZQHOST=$ZQHOST PLUGIN=$PLUGIN BATCH_ARGS=$BATCH_ARGS ARRAY=0-3 CPUS_PER_TASK=1 \
    LOG_DIR=$T/logs "$SBATCH_SCRIPT")
  read -r array join <<<"$(sed -E 's/^array ([0-9]+) .*, job ([0-9]+) .*/\1 \2/' <<<"$said")"
  [[ "$array" =~ ^[0-9]+$ && "$join" =~ ^[0-9]+$ ]] || fail "the script said: $said"
}
# Waits (at most $2 seconds) until none of the jobs $1 is pending or running.
wait_jobs() {
  local until=$((SECONDS + $2))
  while [ -n "$(squeue -h -j "$1" -o %i 2>/dev/null)" ]; do
    [ $SECONDS -lt $until ] || fail "jobs $1 still queued after $2 s: $(squeue -j "$1" 2>&1)"
    sleep 0.2
  done
}
state() { scontrol show job "$1" | sed -nE 's/.*JobState=([A-Z_]+).*/\1/p' | head -n 1; }
same_as_one_run() {
  cmp "$1/manifest.jsonl" "$T/one/manifest.jsonl" || fail "$1/manifest.jsonl is not the manifest of one run"
  [ "$(hashes "$1")" = "$(hashes "$T/one")" ] || fail "the files in $1 are not those of one run"
}

# The whole array, then the join it is followed by.
submit "$T/set1"
say "submitted array $array and join $join"
wait_jobs "$array,$join" 60
for k in 0 1 2 3; do
  [ "$(state "${array}_$k")" = COMPLETED ] || fail "task $k: $(scontrol show job "${array}_$k")"
done
[ "$(state "$join")" = COMPLETED ] || fail "the join: $(scontrol show job "$join"); $(cat "$T"/logs/*manifest.out)"
grep -q "manifest: complete" "$T/logs/render-dataset-$array-manifest.out" || fail "the join said: $(cat "$T/logs/render-dataset-$array-manifest.out")"
same_as_one_run "$T/set1"
say "array and join done: the manifest and files of one run"

# A task cancelled in the middle of its shard, then requeued.
submit "$T/set2"
m2=$T/set2/manifest.2-of-4.jsonl
until=$((SECONDS + 60))
until [ -f "$m2" ] && [ "$(wc -l <"$m2")" -ge 2 ]; do
  [ $SECONDS -lt $until ] || fail "task 2 finished no job in 60 s"
  sleep 0.02
done
scancel "${array}_2"
say "cancelled task 2 after $(wc -l <"$m2") of its 10 jobs"
wait_jobs "$array" 60
[ "$(state "${array}_2")" = CANCELLED ] || fail "task 2: $(scontrol show job "${array}_2")"
lines=$(wc -l <"$m2")
[ "$lines" -lt 10 ] || fail "task 2 finished its shard before it was cancelled"
[ -z "$(tail -c 1 "$m2")" ] || fail "task 2's manifest ends in a partial line"
ls -A "$T/set2" | grep -q '^\.' && fail "temporary files left: $(ls -A "$T/set2" | grep '^\.')"
# Its join waits for an afterok that can no longer be.
scancel "$join"
set +e
report=$("$ZQHOST" manifest "$T/set2")
rc=$?
set -e
[ $rc -eq 1 ] || fail "zqhost manifest of the cancelled set exited $rc: $report"
grep -q "not done: jobs" <<<"$report" || fail "zqhost manifest did not name the jobs not done: $report"
[ ! -e "$T/set2/manifest.jsonl" ] || fail "an incomplete set was joined"

scontrol requeue "${array}_2"
# A requeued job waits a while before it may start again; not here.
scontrol update JobId="${array}_2" StartTime=now
say "requeued task 2"
wait_jobs "$array" 60
[ "$(state "${array}_2")" = COMPLETED ] || fail "task 2 again: $(scontrol show job "${array}_2")"
grep -q "$((10 - lines)) rendered, $lines skipped" "$T"/logs/render-dataset-"$array"_2.out ||
  fail "task 2 did not go on from where it stopped: $(cat "$T"/logs/render-dataset-"$array"_2.out)"
"$ZQHOST" manifest "$T/set2" >/dev/null || fail "the set is not whole after the requeue: $("$ZQHOST" manifest "$T/set2")"
same_as_one_run "$T/set2"
say "task 2 resumed: the set is whole"

# One output gone.
rm "$T/set2/00013.wav"
set +e
report=$("$ZQHOST" manifest "$T/set2" --no-hash)
rc=$?
set -e
[ $rc -eq 1 ] || fail "zqhost manifest exited $rc with an output removed: $report"
grep -q 'file missing: job 13 ("00013.wav")' <<<"$report" || fail "zqhost manifest did not name job 13: $report"
say "an output removed: zqhost manifest exits 1 naming job 13"
