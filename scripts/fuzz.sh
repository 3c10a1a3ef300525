#!/usr/bin/env bash
# Builds the metadata and vector fuzz targets with clang and libFuzzer and runs each for
# a while, starting from the targets' own seed corpus.
#
#   scripts/fuzz.sh [seconds-per-target]   (default 60)
#
# Uses build-fuzz/ for objects and build-fuzz/corpus/<target>/ for the corpus
# (kept between runs). Crashes land in build-fuzz/crashes/<target>/.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
out="$root/build-fuzz"
cxx="${CLANGXX:-clang++-14}"
command -v "$cxx" >/dev/null || cxx=clang++

mkdir -p "$out"
# clang 14 cannot compile libstdc++'s <expected>: use the small stand-in.
compat=(-isystem "$root/tests/fuzz/metadata/clang_compat")
common=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined "${compat[@]}" -I"$root/src")
libs=($(pkg-config --libs fmt 2>/dev/null || echo -lfmt))

# Sources of the libraries the targets need (compiled straight in: the
# regular build uses g++, whose objects do not carry the fuzzer's coverage).
util_srcs=("$root"/src/util/log.cc "$root"/src/util/env.cc "$root"/src/util/text.cc "$root"/src/util/error.cc "$root"/src/util/scoped_name.cc "$root"/src/util/debug_format.cc)
# The event channel (asio coroutines) is not reached by the readers.
state_srcs=()
for f in "$root"/src/metadata/state/*.cc; do
  [ "$(basename "$f")" = metadata_event.cc ] || state_srcs+=("$f")
done
json_srcs=()
[ -d "$root/src/metadata/json" ] && json_srcs=("$root"/src/metadata/json/*.cc)

# Folder of a target's source under tests/fuzz/.
target_dir() {
  if [ -f "$root/tests/fuzz/vector/$1.cc" ]; then echo "$root/tests/fuzz/vector"; else echo "$root/tests/fuzz/metadata"; fi
}

build_target() {
  local name="$1"
  shift
  echo "building $name"
  # The replay driver's main() is replaced by libFuzzer's; its seeds come
  # from a plain build of the same target (see below).
  "$cxx" "${common[@]}" -o "$out/$name" "$(target_dir "$name")/$name.cc" "$@" "${libs[@]}" \
    -lpthread
}

run_target() {
  local name="$1"
  mkdir -p "$out/corpus/$name" "$out/crashes/$name" "$out/seeds/$name"
  # Seeds: the replay driver, built without libFuzzer, writes them.
  "$cxx" -std=c++2b -O1 "${compat[@]}" -I"$root/src" -o "$out/$name-seeds" "$(target_dir "$name")/$name.cc" \
    "$root/tests/fuzz/metadata/replay_driver.cc" "${@:2}" "${libs[@]}" -lpthread
  "$out/$name-seeds" --write-seeds "$out/seeds/$name"
  "$out/$name" -max_total_time="$seconds" -artifact_prefix="$out/crashes/$name/" \
    "$out/corpus/$name" "$out/seeds/$name"
}

build_target state_msgpack_fuzz "${state_srcs[@]}" "${util_srcs[@]}"
run_target state_msgpack_fuzz "${state_srcs[@]}" "${util_srcs[@]}"
if [ ${#json_srcs[@]} -gt 0 ] && [ -f "$root/tests/fuzz/metadata/metadata_op_json_fuzz.cc" ]; then
  build_target metadata_op_json_fuzz "${json_srcs[@]}" "${state_srcs[@]}" "${util_srcs[@]}"
  run_target metadata_op_json_fuzz "${json_srcs[@]}" "${state_srcs[@]}" "${util_srcs[@]}"
fi

# Vector stored-form readers.
vector_srcs=("$root"/src/engine/vector/*.cc)
graph_srcs=("$root"/src/engine/vector/graph/*.cc)
build_target quantizer_reader_fuzz "${vector_srcs[@]}" "${util_srcs[@]}"
run_target quantizer_reader_fuzz "${vector_srcs[@]}" "${util_srcs[@]}"
build_target memory_layer_fuzz "${graph_srcs[@]}" "${vector_srcs[@]}" "${util_srcs[@]}"
run_target memory_layer_fuzz "${graph_srcs[@]}" "${vector_srcs[@]}" "${util_srcs[@]}"
