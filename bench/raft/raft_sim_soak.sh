#!/bin/sh
# Long soak of the Raft simulator: runs N seeds (default 20000) starting at
# FIRST (default 1000), split over JOBS processes (default: the number of
# processors), lists every failing seed (fatal or not) and goes on, then
# prints seeds per second and terms with a leader per seed for each process.
# WAL=1 runs the seeds on the real Raft WAL (three groups per host, 1 MiB
# segments, rotation and collection, crashes mid-write).
#   bench/raft/raft_sim_soak.sh [build-dir] [N] [FIRST] [JOBS]
build=${1:-build}
count=${2:-20000}
first=${3:-1000}
jobs=${4:-$(nproc 2>/dev/null || echo 1)}
bin="$build/tests/raft/sim/raft_sim_test"
[ -x "$bin" ] || { echo "no simulator test binary at $bin" >&2; exit 2; }
out=$(mktemp -d "${TMPDIR:-/tmp}/raft_sim_soak.XXXXXX")
per=$(( (count + jobs - 1) / jobs ))
i=0
while [ "$i" -lt "$jobs" ]; do
  start=$((first + i * per))
  n=$per
  [ $((start + n)) -gt $((first + count)) ] && n=$((first + count - start))
  if [ "$n" -gt 0 ]; then
    ( env QV_RAFT_SIM_SEEDS=$n QV_RAFT_SIM_FIRST_SEED=$start QUORVANE_LOG=off ${WAL:+QV_RAFT_SIM_WAL=1} \
        "$bin" --gtest_filter=RaftSimSoak.ManySeeds >"$out/$i.log" 2>&1 ) &
  fi
  i=$((i + 1))
done
wait
echo "failing seeds:"
grep -h '^FAILING SEED' "$out"/*.log || echo "  none"
echo "per process:"
for f in "$out"/*.log; do
  grep -h '^SOAK:' "$f" || { echo "a process ended early (crash?); its last lines:"; tail -n 5 "$f"; }
done
rm -rf "$out"
