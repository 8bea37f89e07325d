#!/bin/bash
# Renders a dataset with zqhost batch as a Slurm job array, then joins and
# checks it with zqhost manifest.
#
#   ./render-dataset.sbatch          submits the array, and a job that runs
#                                    `zqhost manifest` once every task is done
#                                    (--dependency=afterok)
#
# Each task renders its shard (--shard auto: from SLURM_ARRAY_TASK_ID and
# the array's size) into the shared folder OUT, on --cpus-per-task workers,
# and goes on from where an earlier run of the task stopped (--resume), so
# a task that is requeued (--requeue: preempted, or its node failed) or
# resubmitted (scontrol requeue JOBID_TASK) finishes its shard without
# rendering again what is done. 60 seconds before the time limit the task
# gets SIGTERM (--signal=B:TERM@60): zqhost stops taking jobs, ends or
# removes the file in flight and keeps its manifest whole.
#
# Everything below can be set from the environment when submitting, e.g.
#   OUT=/shared/set1 BATCH_ARGS="--random 1000000 --seed 7 --seconds 1" \
#   ARRAY=0-99 CPUS_PER_TASK=8 ./render-dataset.sbatch
#
#SBATCH --job-name=render-dataset
#SBATCH --array=0-3
#SBATCH --cpus-per-task=4
#SBATCH --time=02:00:00
#SBATCH --requeue
#SBATCH --signal=B:TERM@60
#SBATCH --output=render-dataset-%A_%a.out
set -euo pipefail

ZQHOST=${ZQHOST:-zqhost}
PLUGIN=${PLUGIN:-torvu_osc_voice_1b.so}
OUT=${OUT:-$PWD/dataset}
# The jobs: a jobs file, or sweeps. Every task must be given the same.
BATCH_ARGS=${BATCH_ARGS:---random 10000 --seed 1 --seconds 1}

if [ -z "${SLURM_JOB_ID:-}" ]; then
  # Submitting: the array, then the join that waits for all of its tasks.
  # The environment (OUT, PLUGIN, BATCH_ARGS, ...) goes with the jobs.
  submit=(sbatch --parsable --export=ALL)
  [ -n "${ARRAY:-}" ] && submit+=(--array="$ARRAY")
  [ -n "${CPUS_PER_TASK:-}" ] && submit+=(--cpus-per-task="$CPUS_PER_TASK")
  [ -n "${TIME_LIMIT:-}" ] && submit+=(--time="$TIME_LIMIT")
  [ -n "${LOG_DIR:-}" ] && submit+=(--output="$LOG_DIR/render-dataset-%A_%a.out")
  array=$("${submit[@]}" "$0")
  array=${array%%;*}
  join_out=${LOG_DIR:-.}/render-dataset-$array-manifest.out
  join=$(sbatch --parsable --export=ALL --job-name=render-dataset-manifest \
    --dependency=afterok:"$array" --cpus-per-task="${CPUS_PER_TASK:-4}" --output="$join_out" \
    --wrap "exec \"$ZQHOST\" manifest \"$OUT\"")
  echo "array $array (render), job ${join%%;*} (zqhost manifest $OUT)"
  exit 0
fi

# A task: its shard of the batch. zqhost replaces the shell, so that the
# SIGTERM of --signal=B:TERM and of a preemption reaches it.
# shellcheck disable=SC2086  # BATCH_ARGS is words
exec "$ZQHOST" batch "$PLUGIN" $BATCH_ARGS -o "$OUT" --shard auto --resume \
  --jobs "${SLURM_CPUS_PER_TASK:-1}" -q
