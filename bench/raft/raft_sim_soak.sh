#!/bin/sh
# Long soak of the Raft simulator: runs N seeds (default 10000) starting at
# FIRST (default 1000) and prints the first failing seed.
#   bench/raft/raft_sim_soak.sh [build-dir] [N] [FIRST]
build=${1:-build}
QV_RAFT_SIM_SEEDS=${2:-10000} QV_RAFT_SIM_FIRST_SEED=${3:-1000} QUORVANE_LOG=off \
  "$build/tests/raft/sim/raft_sim_test" --gtest_filter=RaftSimSoak.ManySeeds
