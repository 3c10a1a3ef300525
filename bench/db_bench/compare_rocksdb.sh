#!/usr/bin/env bash
# Runs this project's db_bench and RocksDB's (Debian rocksdb-tools) side by
# side with the same flags, one engine at a time, and prints a table of
# ops/sec with the ratio ours / RocksDB. CI never runs it.
#
#   bench/db_bench/compare_rocksdb.sh [build-dir] [num]
#
# Phases, each engine in its own process:
#   write : fillseq,fillrandom,overwrite,readrandom,readseq (1 thread), then
#           fillrandom (--num / 8 per thread),readrandom,readseq at 8
#           threads (reads right after the writes, in the same process)
#   reopen: --use_existing_db=1 readrandom,readseq at 1 and at 8 threads
#   size  : fillrandom alone, then the database directory size
#   sync  : fillsync
set -euo pipefail

BUILD=${1:-build}
NUM=${2:-1000000}
OURS=$BUILD/bench/db_bench/db_bench
ROCKS=$(command -v db_bench || true)
if [[ -z "$ROCKS" || "$ROCKS" == "$(realpath "$OURS")" ]]; then
  ROCKS=/usr/bin/db_bench
fi
if [[ ! -x "$ROCKS" ]]; then
  echo "installing rocksdb-tools" >&2
  apt-get install -y rocksdb-tools >/dev/null
fi
[[ -x "$OURS" ]] || { echo "no $OURS: build first" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qv_compare.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# Each phase's raw lines also go to stderr with a time stamp.
COMMON=(--num="$NUM" --key_size=16 --value_size=100 --compression_type=none)
ROCKS_EXTRA=(--statistics=0 --histogram=0)

run() {  # engine label dir benchmarks threads existing [more flags]
  local engine=$1 label=$2 dir=$3 benchmarks=$4 threads=$5 existing=$6
  local bin=$OURS extra=("${@:7}")
  [[ $engine == rocksdb ]] && bin=$ROCKS && extra+=("${ROCKS_EXTRA[@]}")
  "$bin" "${COMMON[@]}" "${extra[@]}" --db="$dir" --benchmarks="$benchmarks" --threads="$threads" \
    --use_existing_db="$existing" 2>/dev/null | tee >(sed "s/^/[$(date -u +%T) $engine $label t=$threads] /" >&2) |
    awk -v e="$engine" -v l="$label" -v t="$threads" \
      '/ops\/sec/ { for (i = 1; i <= NF; i++) if ($i == "ops/sec") print e, l, $1 "/" t, $(i - 1) }'
}

results=$WORK/results
for engine in ours rocksdb; do
  dir=$WORK/$engine
  run "$engine" after-writes "$dir" fillseq,fillrandom,overwrite,readrandom,readseq 1 0 >>"$results"
  # 8 reader threads right after the writes: --threads applies to every
  # benchmark of a run, so the fill is fillrandom with 8 threads writing
  # --num / 8 random keys each (--writes), which is not reported.
  run "$engine" after-writes "$dir.8" fillrandom,readrandom,readseq 8 0 "--writes=$((NUM / 8))" |
    grep -v fillrandom >>"$results"
  run "$engine" after-reopen "$dir" readrandom,readseq 1 1 >>"$results"
  run "$engine" after-reopen "$dir" readrandom,readseq 8 1 >>"$results"
  run "$engine" size "$dir.size" fillrandom 1 0 >/dev/null
  echo "$engine size db/1 $(du -sb "$dir.size" | cut -f1)" >>"$results"
  # RocksDB 7.8's fillsync announces --num / 1000 operations but performs
  # --writes of them (all --num by default): both get --writes explicitly.
  run "$engine" sync "$dir.sync" fillsync 1 0 "--writes=$((NUM / 1000))" >>"$results"
  rm -rf "$dir" "$dir.8" "$dir.size" "$dir.sync"
done

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-13s %-16s %14s %14s %8s\n' phase benchmark ours rocksdb ratio
awk '{ k = $2 " " $3; v[k, $1] = $4; if (!(k in seen)) { seen[k] = 1; order[n++] = k } }
     END { for (i = 0; i < n; i++) { k = order[i]; split(k, p, " ");
             o = v[k, "ours"]; r = v[k, "rocksdb"];
             ratio = (p[2] == "db/1") ? (o > 0 ? r / o : 0) : (r > 0 ? o / r : 0);
             printf "%-13s %-16s %14s %14s %8.2f\n", p[1], p[2], o, r, ratio } }' "$results"
echo "(size row: ratio is rocksdb bytes / ours bytes, so >= 1.0 means ours is no larger)"
