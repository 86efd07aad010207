#!/usr/bin/env bash
# Throughput and connection set-up of our proxy core against shadowsocks-libev,
# everything over loopback, in one run:
#
#   limit            client -> source                                (a direct copy)
#   ss-local         client -> ss-local -> ss-server -> source       (shadowsocks-libev)
#   our client       client -> kenvor-proxy mixed/shadowsocks -> ss-server -> source
#   our chain        client -> kenvor-proxy (client) -> kenvor-proxy (server) -> source
#
# The shadowsocks method is aes-128-gcm. Goals: our client at least as fast as
# ss-local, our chain at least twice as fast as the shadowsocks-libev chain
# (ss-local -> ss-server).
#
# Set-up times on a busy machine jump by a scheduler tick (about 4 ms) whenever
# a woken process waits for a CPU, so beside the median wall time the script
# counts the CPU time that the proxy processes spend per connection, which the
# load of the machine hardly changes.
#
# Usage: bench/proxy/run.sh [build-dir]
#   BENCH_BYTES     bytes of the long download (default 1 GiB)
#   BENCH_REQUESTS  sequential short requests for set-up times (default 1000)
#   BENCH_ROUNDS    downloads per path; the median counts (default 3)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/bin
tool=$bin/kenvor-bench-loopback
bytes=${BENCH_BYTES:-1073741824}
requests=${BENCH_REQUESTS:-1000}
rounds=${BENCH_ROUNDS:-3}
method=aes-128-gcm
password=$(head -c 18 /dev/urandom | base64)

for program in "$tool" "$bin/kenvor-proxy"; do
  [[ -x $program ]] || { echo "missing $program: build first (cmake --build $build)" >&2; exit 1; }
done
for program in ss-server ss-local; do
  command -v "$program" > /dev/null || { echo "missing $program: run scripts/bootstrap" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_port() {
  for _ in $(seq 200); do
    if (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1; logs in $work:" >&2
  tail -n 20 "$work"/*.log >&2
  exit 1
}

# start NAME COMMAND...: runs COMMAND in the background with its output in
# NAME.log; its process id is kept in pid[NAME].
declare -A pid
start() {
  local name=$1
  shift
  "$@" > "$work/$name.log" 2>&1 &
  pids+=($!)
  pid[$name]=$!
}

# proxy NAME PORT INBOUND OUTBOUND: kenvor-proxy with one inbound and one outbound.
proxy() {
  cat > "$work/$1.json" << JSON
{"log": {"level": "warn"},
 "inbounds": [$3],
 "outbounds": [$4]}
JSON
  start "$1" "$bin/kenvor-proxy" run -c "$work/$1.json"
  wait_for_port "$2"
}

shadowsocks_outbound() {
  echo "{\"type\": \"shadowsocks\", \"tag\": \"node\", \"server\": \"127.0.0.1\", \"server_port\": $1, \"method\": \"$method\", \"password\": \"$password\"}"
}

start source "$tool" source
for _ in $(seq 100); do [[ -s $work/source.log ]] && break; sleep 0.05; done
source_port=$(head -n 1 "$work/source.log")

ss_server_port=$("$tool" free-port)
start ss-server ss-server -s 127.0.0.1 -p "$ss_server_port" -k "$password" -m "$method"
wait_for_port "$ss_server_port"

ss_local_port=$("$tool" free-port)
start ss-local ss-local -s 127.0.0.1 -p "$ss_server_port" -b 127.0.0.1 -l "$ss_local_port" \
  -k "$password" -m "$method"
wait_for_port "$ss_local_port"

our_client_port=$("$tool" free-port)
proxy our-client "$our_client_port" \
  "{\"type\": \"mixed\", \"tag\": \"in\", \"listen\": \"127.0.0.1\", \"listen_port\": $our_client_port}" \
  "$(shadowsocks_outbound "$ss_server_port")"

our_server_port=$("$tool" free-port)
proxy our-server "$our_server_port" \
  "{\"type\": \"shadowsocks\", \"tag\": \"in\", \"listen\": \"127.0.0.1\", \"listen_port\": $our_server_port, \"method\": \"$method\", \"password\": \"$password\"}" \
  '{"type": "direct", "tag": "direct"}'

our_chain_port=$("$tool" free-port)
proxy our-chain "$our_chain_port" \
  "{\"type\": \"mixed\", \"tag\": \"in\", \"listen\": \"127.0.0.1\", \"listen_port\": $our_chain_port}" \
  "$(shadowsocks_outbound "$our_server_port")"

# median VALUES...: the middle value.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# throughput [SOCKS_PORT]: MB/s of the long download, the median of the rounds.
throughput() {
  local results=()
  for _ in $(seq "$rounds"); do
    results+=("$("$tool" fetch "$source_port" "$bytes" "$@" | awk '{ print $4 }')")
  done
  median "${results[@]}"
}

# cpu_ns PID: nanoseconds on a CPU so far, over every thread of the process.
cpu_ns() {
  local total=0 ns rest file
  for file in /proc/"$1"/task/*/schedstat; do
    read -r ns rest < "$file"
    total=$((total + ns))
  done
  echo "$total"
}

# setup_time [SOCKS_PORT PID...]: the median wall microseconds of a short
# request on a new connection, then per process the CPU microseconds it spent
# on each.
setup_time() {
  local port=${1:-} before=() after=() median process
  (($# > 0)) && shift
  for process in "$@"; do before+=("$(cpu_ns "$process")"); done
  median=$("$tool" setup "$source_port" "$requests" $port | awk '{ print $2 }')
  for process in "$@"; do after+=("$(cpu_ns "$process")"); done
  printf '%s' "$median"
  for i in "${!before[@]}"; do
    awk -v d=$((after[i] - before[i])) -v n="$requests" 'BEGIN { printf " %.1f", d / n / 1000 }'
  done
  echo
}

sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a + b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "Downloading $bytes bytes ($rounds rounds, median) and $requests short requests per path ..."
limit_rate=$(throughput)
libev_rate=$(throughput "$ss_local_port")
client_rate=$(throughput "$our_client_port")
chain_rate=$(throughput "$our_chain_port")
read -r limit_setup < <(setup_time)
read -r libev_setup local_cpu server_cpu < \
  <(setup_time "$ss_local_port" "${pid[ss-local]}" "${pid[ss-server]}")
read -r client_setup client_cpu < <(setup_time "$our_client_port" "${pid[our-client]}")
read -r chain_setup chain_client_cpu chain_server_cpu < \
  <(setup_time "$our_chain_port" "${pid[our-chain]}" "${pid[our-server]}")
libev_cpu=$(sum "$local_cpu" "$server_cpu")
chain_cpu=$(sum "$chain_client_cpu" "$chain_server_cpu")

row() { printf '%-40s %10s %18s %20s\n' "$@"; }
echo
row "path ($method)" "MB/s" "set-up median us" "proxy CPU us/conn"
row "limit: direct loopback copy" "$limit_rate" "$limit_setup" "-"
row "ss-local -> ss-server" "$libev_rate" "$libev_setup" "$local_cpu + $server_cpu"
row "our client -> ss-server" "$client_rate" "$client_setup" "$client_cpu + ss-server"
row "our client -> our shadowsocks inbound" "$chain_rate" "$chain_setup" "$chain_client_cpu + $chain_server_cpu"

echo
echo "throughput, our client / ss-local:              $(ratio "$client_rate" "$libev_rate")  (goal >= 1)"
echo "throughput, our chain / shadowsocks-libev chain: $(ratio "$chain_rate" "$libev_rate")  (goal >= 2)"
echo "throughput, our chain / limit:                   $(ratio "$chain_rate" "$limit_rate")"
echo "set-up median, ss-local / our client:            $(ratio "$libev_setup" "$client_setup")  (above 1: ours is quicker)"
echo "set-up median, shadowsocks-libev / our chain:    $(ratio "$libev_setup" "$chain_setup")  (above 1: ours is quicker)"
echo "set-up CPU, ss-local / our client:               $(ratio "$local_cpu" "$client_cpu")  (above 1: ours costs less)"
echo "set-up CPU, shadowsocks-libev / our chain:       $(ratio "$libev_cpu" "$chain_cpu")  (above 1: ours costs less)"
