#!/usr/bin/env bash
# Runs raft_transport_bench against our 3-node loopback Raft group and the same
# load against a 3-member etcd cluster (Debian etcd-server, fsync on, default
# timings), both with their data on the same disk, and prints the figures side
# by side. Never run by CI.
#
#   bench/raft_transport/etcd_compare.sh <build dir> [seconds per step] [data dir]
set -euo pipefail

build=${1:?build directory}
seconds=${2:-3}
base=${3:-${TMPDIR:-/tmp}/qv-etcd-compare-$$}
bench="$build/bench/raft_transport/raft_transport_bench"

if ! command -v etcd >/dev/null || ! command -v etcdctl >/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends etcd-server etcd-client >/dev/null
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

rm -rf "$base" && mkdir -p "$base"
echo "== quorvane-vusk Raft group"
"$bench" "$seconds" "$base/quorvane"

declare -a client peer pids
cluster=""
for i in 1 2 3; do
  client[$i]=$(free_port)
  peer[$i]=$(free_port)
  cluster+="m$i=http://127.0.0.1:${peer[$i]},"
done
cluster=${cluster%,}
for i in 1 2 3; do
  etcd --name "m$i" --data-dir "$base/etcd/m$i" \
    --listen-client-urls "http://127.0.0.1:${client[$i]}" --advertise-client-urls "http://127.0.0.1:${client[$i]}" \
    --listen-peer-urls "http://127.0.0.1:${peer[$i]}" --initial-advertise-peer-urls "http://127.0.0.1:${peer[$i]}" \
    --initial-cluster "$cluster" --initial-cluster-state new --log-level error >"$base/etcd-m$i.log" 2>&1 &
  pids[$i]=$!
  disown "${pids[$i]}"
done
trap 'kill ${pids[*]} 2>/dev/null || true; sleep 0.5; rm -rf "$base"' EXIT
endpoints="127.0.0.1:${client[1]},127.0.0.1:${client[2]},127.0.0.1:${client[3]}"
export ETCDCTL_API=3
for _ in $(seq 100); do
  etcdctl --endpoints="$endpoints" endpoint health >/dev/null 2>&1 && break
  sleep 0.1
done

leader_index() {
  for i in 1 2 3; do
    if etcdctl --endpoints="127.0.0.1:${client[$i]}" endpoint status -w fields 2>/dev/null |
      awk -F': ' '/"MemberID"/ {m=$2} /"Leader"/ {l=$2} END {exit !(m==l && m!="")}'; then
      echo "$i"
      return
    fi
  done
}

lead=$(leader_index)
echo "== etcd 3-member cluster ($(etcd --version | head -1)), leader m$lead"
"$bench" --etcd "127.0.0.1:${client[$lead]}" "$seconds"

echo -n "etcd failover (leader killed -> next put committed), ms:"
for round in 1 2 3; do
  lead=$(leader_index)
  others=""
  for i in 1 2 3; do [ "$i" != "$lead" ] && others+="127.0.0.1:${client[$i]},"; done
  start=$(date +%s%N)
  kill -9 "${pids[$lead]}"
  until etcdctl --endpoints="${others%,}" --command-timeout=500ms put failover "$round" >/dev/null 2>&1; do :; done
  echo -n " $(( ($(date +%s%N) - start) / 1000000 ))"
  # Bring the member back before the next round.
  etcd --name "m$lead" --data-dir "$base/etcd/m$lead" \
    --listen-client-urls "http://127.0.0.1:${client[$lead]}" --advertise-client-urls "http://127.0.0.1:${client[$lead]}" \
    --listen-peer-urls "http://127.0.0.1:${peer[$lead]}" --initial-advertise-peer-urls "http://127.0.0.1:${peer[$lead]}" \
    --initial-cluster "$cluster" --initial-cluster-state existing --log-level error >>"$base/etcd-m$lead.log" 2>&1 &
  pids[$lead]=$!
  disown "${pids[$lead]}"
  for _ in $(seq 100); do
    etcdctl --endpoints="127.0.0.1:${client[$lead]}" endpoint health >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 1
done
echo
