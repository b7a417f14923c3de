#!/usr/bin/env bash
# The update over a real round trip (`bash bench/run.sh net`; needs root): two network namespaces
# of this run, a server and a client, joined through a delaying link (a vde hub and wirefilter in
# a third namespace, between two tap devices), nginx over HTTPS in the server namespace offering
# HTTP/1.1 on one port and HTTP/2 on another. Only the namespaces' own addresses are used.
#
# For each round trip of RTTS (ms; 0 is the server namespace talking to itself) and each set:
#   HTTP/1.1: ours, curl -K (one connection), curl --parallel --parallel-max 8, aria2c -j8;
#   HTTP/2:   ours, curl --parallel --parallel-max 64;
# the whole run's time (ours: to "completed"), best of RUNS interleaved, the connections and HTTP
# version nginx saw, and the peak memory. LOSS (per cent, "" for none) adds lossy rows at the
# first non-zero round trip.
#   SMALL=3000 LARGE=8 LARGE_MIB=64 RUNS=3 RTTS="0 20 80" LOSS=1 SETS="small large" bash bench/net.sh
# TOOLS="run_ours run_curl_p8 ..." measures only those; OTHER=<kestrune-bench> adds the rows of a
# build from elsewhere (an older one, to compare a change), interleaved with the rest.
set -euo pipefail
cd "$(dirname "$0")/.."

SMALL=${SMALL:-3000}
LARGE=${LARGE:-8}
LARGE_MIB=${LARGE_MIB:-64}
RUNS=${RUNS:-3}
RTTS=${RTTS:-0 20 80}
LOSS=${LOSS-1}
SETS=${SETS:-small large}

if [ "$(id -u)" -ne 0 ]; then
  echo "bench net: needs root for its network namespaces" >&2
  exit 1
fi
bash scripts/setup.sh
if [ -n "${BENCH:-}" ]; then
  bench=$BENCH
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target kestrune-bench >/dev/null
  bench=$PWD/build/release/bench/kestrune-bench
fi

id=$$
srv=kbs$id cli=kbc$id link=kbl$id
srv_ip=10.77.0.1 cli_ip=10.77.0.2
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-net-XXXXXX")
nginx_pid=""

# The link's filter, started for each round trip; ended by its own process group.
stop_filter() {
  if [ -f "$work/wf.pgid" ]; then
    kill -- "-$(cat "$work/wf.pgid")" 2>/dev/null || true
    rm -f "$work/wf.pgid"
    sleep 0.2
  fi
}
cleanup() {
  stop_filter
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  if [ -f "$work/sw.pid" ]; then kill "$(cat "$work/sw.pid")" 2>/dev/null || true; fi
  for ns in "$srv" "$cli" "$link"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the namespaces and the link -----------------------------------------------------------------
for ns in "$srv" "$cli" "$link"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip -n "$link" tuntap add "kbA$id" mode tap
ip -n "$link" tuntap add "kbB$id" mode tap
ip -n "$link" link add kbrA type bridge
ip -n "$link" link add kbrB type bridge
ip link add "kS$id" type veth peer name "kSl$id"
ip link set "kS$id" netns "$srv"
ip link set "kSl$id" netns "$link"
ip link add "kC$id" type veth peer name "kCl$id"
ip link set "kC$id" netns "$cli"
ip link set "kCl$id" netns "$link"
ip -n "$link" link set "kSl$id" master kbrA
ip -n "$link" link set "kbA$id" master kbrA
ip -n "$link" link set "kCl$id" master kbrB
ip -n "$link" link set "kbB$id" master kbrB
for dev in kbrA kbrB "kSl$id" "kCl$id" "kbA$id" "kbB$id"; do ip -n "$link" link set "$dev" up; done
ip -n "$srv" addr add "$srv_ip/24" dev "kS$id"
ip -n "$srv" link set "kS$id" up
ip -n "$cli" addr add "$cli_ip/24" dev "kC$id"
ip -n "$cli" link set "kC$id" up
ip netns exec "$link" vde_switch --daemon --hub --tap "kbA$id" --sock "$work/sw" \
  --pidfile "$work/sw.pid" </dev/null >"$work/sw.log" 2>&1

# start_filter <one-way delay ms> <loss %>: wirefilter delays both directions by the delay.
start_filter() {
  stop_filter
  local args="-d $1"
  [ -n "$2" ] && args="$args -l $2"
  ip netns exec "$link" setsid -f sh -c \
    "echo \$\$ > '$work/wf.pgid'; sleep infinity | wirefilter -v '$work/sw:tap://kbB$id' $args" \
    </dev/null >"$work/wf.log" 2>&1
  for _ in $(seq 50); do [ -f "$work/wf.pgid" ] && break; sleep 0.1; done
  sleep 0.5
}

# ---- nginx in the server namespace ---------------------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=kestrune bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$srv_ip" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:%s\n' "$srv_ip" >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
mkdir -p "$work/www" "$work/nginx/temp" "$work/nginx/logs"
chmod 755 "$work"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  log_format conn '\$connection \$server_protocol';
  access_log $work/nginx/logs/access.log conn;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 1000000;
  http2_max_concurrent_streams 128;
  ssl_certificate $work/server.pem;
  ssl_certificate_key $work/server.key;
  ssl_session_cache shared:SSL:1m;
  server { listen $srv_ip:8443 ssl; root $work/www; }
  server { listen $srv_ip:8444 ssl http2; root $work/www; }
}
CONF

echo "Generating the tree ($SMALL small files of 4-64 KiB, $LARGE files of $LARGE_MIB MiB)..."
sets_info=$($bench generate "$work/www" "https://$srv_ip:8443" "$SMALL" "$LARGE" "$LARGE_MIB")
for set in small large; do
  for ext in json curl aria2; do
    sed "s#https://$srv_ip:8443#https://$srv_ip:8444#g" "$work/www/$set.$ext" >"$work/www/$set-h2.$ext"
  done
done
ip netns exec "$srv" nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" \
  -e "$work/nginx/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  ip netns exec "$srv" curl -s -o /dev/null --cacert "$work/ca.pem" "https://$srv_ip:8443/small.json" &&
    break
  sleep 0.05
done

# ---- the tools ---------------------------------------------------------------------------------
# Each prints "seconds peak-KiB"; `where` is the namespace the client runs in.
where=$cli
in_ns() { ip netns exec "$where" "$@"; }
fresh() { rm -rf "$work/out" && mkdir -p "$work/out/work" && : >"$work/nginx/logs/access.log"; }
run_ours() {  # <list> [bench]
  fresh
  in_ns "${2:-$bench}" update "$work/www/$1.json" "$work/out/game" "$work/out/work" "$work/ca.pem" |
    awk '{print $4, $2}'
}
run_tool() {  # <command...>, in the output folder
  fresh
  (cd "$work/out" && in_ns "$bench" measure "$@") | awk '{print $1, $2}'
}
run_curl_k() { run_tool curl -s -S --no-progress-meter --fail --create-dirs --cacert "$work/ca.pem" --http1.1 -K "$work/www/$1.curl"; }
run_curl_p8() { run_tool curl -s -S --no-progress-meter --fail --create-dirs --cacert "$work/ca.pem" --http1.1 --parallel --parallel-max 8 -K "$work/www/$1.curl"; }
run_aria2() {
  run_tool aria2c -j8 --ca-certificate="$work/ca.pem" -d "$work/out" -i "$work/www/$1.aria2" \
    --allow-overwrite=true --auto-file-renaming=false --console-log-level=warn \
    --summary-interval=0 --download-result=hide --quiet=true
}
run_curl_p64() { run_tool curl -s -S --no-progress-meter --fail --create-dirs --cacert "$work/ca.pem" --parallel --parallel-max 64 -K "$work/www/$1-h2.curl"; }
run_ours_h2() { run_ours "$1-h2"; }
run_other() { run_ours "$1" "$OTHER"; }
run_other_h2() { run_ours "$1-h2" "$OTHER"; }
# What nginx saw of the last run: "<connections> <protocols>".
seen() {
  awk '{c[$1]=1; p[$2]=1} END{n=0; for (k in c) n++; s=""; for (k in p) s=s (s?",":"") k; print n, s}' \
    "$work/nginx/logs/access.log"
}

tools=${TOOLS:-run_ours run_curl_k run_curl_p8 run_aria2 run_ours_h2 run_curl_p64}
# The other build is measured where ours is.
if [ -n "${OTHER:-}" ]; then
  for tool in $tools; do
    case "$tool" in run_ours) tools="$tools run_other" ;; run_ours_h2) tools="$tools run_other_h2" ;; esac
  done
fi
declare -A best_s best_mem best_seen
measure_round() {  # <label> <set>: every tool once, one after the other
  local tool line
  for tool in $tools; do
    if [ "$tool" = run_curl_k ] && [ "${SKIP_SERIAL:-0}" = 1 ] && [ "$1" != 0 ]; then continue; fi
    line=$($tool "$2")
    local s=${line%% *} mem=${line##* } key="$tool"
    if [ -z "${best_s[$key]:-}" ] || awk -v a="$s" -v b="${best_s[$key]}" 'BEGIN{exit !(a<b)}'; then
      best_s[$key]=$s
      best_mem[$key]=$mem
      best_seen[$key]=$(seen)
    fi
  done
}
label_of() {
  case "$1" in
    run_ours) echo "ours, HTTP/1.1 server" ;;
    run_curl_k) echo "curl -K" ;;
    run_curl_p8) echo "curl --parallel-max 8" ;;
    run_aria2) echo "aria2c -j8" ;;
    run_ours_h2) echo "ours, HTTP/2 server" ;;
    run_other) echo "other build, HTTP/1.1 server" ;;
    run_other_h2) echo "other build, HTTP/2 server" ;;
    run_curl_p64) echo "curl --parallel-max 64 (HTTP/2)" ;;
  esac
}

echo
echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
echo "Sets: $(echo "$sets_info" | awk '{printf "%s %s files %s MiB; ", $1, $2, $3}')best of $RUNS interleaved"
rows=()
for rtt in $RTTS; do
  for loss in "" $LOSS; do
    if [ -n "$loss" ] && [ "$rtt" != "$(echo "$RTTS" | awk '{for(i=1;i<=NF;i++) if ($i>0) {print $i; exit}}')" ]; then
      continue
    fi
    if [ "$rtt" = 0 ]; then
      [ -n "$loss" ] && continue
      where=$srv
      stop_filter
    else
      where=$cli
      start_filter "$((rtt / 2))" "$loss"
    fi
    # The first exchange over a new link also resolves the peer's address (one more round trip).
    ip netns exec "$where" curl -s -o /dev/null --cacert "$work/ca.pem" "https://$srv_ip:8443/small.json" || true
    measured=$(ip netns exec "$where" curl -s -o /dev/null -w '%{time_connect}' --cacert "$work/ca.pem" "https://$srv_ip:8443/small.json")
    for set in $SETS; do
      best_s=() best_mem=() best_seen=()
      for _ in $(seq "$RUNS"); do measure_round "$rtt" "$set"; done
      echo
      echo "Round trip $rtt ms${loss:+, ${loss}% loss} (connect measured: $(awk -v t="$measured" 'BEGIN{printf "%.1f", t * 1000}') ms), $set set"
      printf '  %-34s %9s %9s %10s %12s\n' tool seconds "vs ours" "peak MiB" "connections"
      for tool in $tools; do
        [ -n "${best_s[$tool]:-}" ] || continue
        case "$tool" in
          run_curl_p64 | run_ours_h2 | run_other_h2) ref=${best_s[run_ours_h2]:-${best_s[$tool]}} ;;
          *) ref=${best_s[run_ours]:-${best_s[$tool]}} ;;
        esac
        printf '  %-34s %9.2f %8.2fx %10.0f %12s\n' "$(label_of "$tool")" "${best_s[$tool]}" \
          "$(awk -v a="${best_s[$tool]}" -v b="$ref" 'BEGIN{print a / b}')" \
          "$(awk -v k="${best_mem[$tool]}" 'BEGIN{print k / 1024}')" "${best_seen[$tool]}"
      done
    done
  done
done
