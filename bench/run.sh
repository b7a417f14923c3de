#!/usr/bin/env bash
# The game file update against standard tools, in one run:
#   - the manifest scan vs sha1sum and openssl dgst -sha1 over the same tree (warm cache);
#   - downloading a set of small files and a set of large files from nginx over HTTPS on
#     127.0.0.1 vs curl (one process for all URLs, keep-alive) and aria2c -j1;
#   - peak memory of each;
#   - resuming: the bytes a restart downloads after the engine was killed at half of a large file.
# The update figures are the best of RUNS runs of ours and curl's, interleaved; the whole run of
# ours counts (to the "completed" event, final rescan included). Every other figure is the best of
# RUNS runs (aria2c, far slower on small files, of ARIA2_RUNS). Sizes
# can be changed, and parts left out:
#   SMALL=3000 LARGE=8 LARGE_MIB=64 RUNS=3 ARIA2_RUNS=1 SETS="small large" SCAN=1 bash bench/run.sh
#
# `bash bench/run.sh net` measures the update over real round trips instead (bench/net.sh, root).
#
# `bash bench/run.sh rate` measures the download speed limit alone instead: one file of LARGE_MIB
# (64) MiB downloaded with each limit of RATE_LIMITS (MiB/s, "1 4 16"), the achieved rate beside
# the limit; then without a limit, interleaved with curl (best of RUNS), as a ratio to curl.
set -euo pipefail
cd "$(dirname "$0")/.."

MODE=${1:-all}
if [ "$MODE" = net ]; then exec bash bench/net.sh; fi
if [ "$MODE" = rate ]; then
  SMALL=0
  LARGE=1
  SCAN=0
  SETS=""
fi

SMALL=${SMALL:-3000}
LARGE=${LARGE:-8}
LARGE_MIB=${LARGE_MIB:-64}
RUNS=${RUNS:-3}
ARIA2_RUNS=${ARIA2_RUNS:-1}

bash scripts/setup.sh
# The release configuration needs the built page; it is built only when missing.
if [ -f frontend/package.json ] && [ ! -f frontend/out/index.html ]; then
  bash scripts/build-frontend.sh >/dev/null
fi
# BENCH=<path> measures a kestrune-bench built elsewhere (an older build, for comparison).
if [ -n "${BENCH:-}" ]; then
  bench=$BENCH
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target kestrune-bench >/dev/null
  bench=$PWD/build/release/bench/kestrune-bench
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-bench-XXXXXX")
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A certificate authority and a server certificate for 127.0.0.1, made for this run.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=kestrune bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null

port=$($bench free-port)
url="https://127.0.0.1:$port"
mkdir -p "$work/www" "$work/nginx/temp" "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  log_format sent '\$status \$body_bytes_sent "\$http_range" \$request_uri';
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_session_cache shared:SSL:1m;
    root $work/www;
    # What the resume measurement reads: the bytes sent for each large file.
    location /game/large/ {
      access_log $work/nginx/logs/large.log sent;
    }
  }
}
CONF

echo "Generating the tree ($SMALL small files of 4-64 KiB, $LARGE files of $LARGE_MIB MiB)..."
sets=$($bench generate "$work/www" "$url" "$SMALL" "$LARGE" "$LARGE_MIB")
small_mib=$(echo "$sets" | awk '$1=="small"{print $3}')
large_mib=$(echo "$sets" | awk '$1=="large"{print $3}')
game="$work/www/game"
total_mib=$((small_mib + large_mib))
files=$((SMALL + LARGE))

nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --cacert "$work/ca.pem" "$url/small.json" && break
  sleep 0.05
done

# best <command...>: runs the command RUNS times; prints the best "seconds peak-KiB" line.
best() {
  local out best_line="" t
  for _ in $(seq "$RUNS"); do
    out=$("$@")
    t=$(echo "$out" | awk '{print $1}')
    if [ -z "$best_line" ] || awk -v a="$t" -v b="$(echo "$best_line" | awk '{print $1}')" 'BEGIN{exit !(a<b)}'; then
      best_line=$out
    fi
  done
  echo "$best_line"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "-" }'; }
mib() { awk -v k="$1" 'BEGIN{printf "%.0f", k / 1024}'; }

# ---- scan ----------------------------------------------------------------------------------------
if [ "${SCAN:-1}" = 1 ]; then
cat $(find "$game" -type f) >/dev/null  # warm the page cache for every reader alike
scan_ours=$(best "$bench" measure "$bench" scan "$game")
scan_one=$(best "$bench" measure "$bench" scan "$game" 1)
scan_sha1sum=$(best "$bench" measure sh -c "find '$game' -type f -print0 | xargs -0 sha1sum >/dev/null")
scan_openssl=$(best "$bench" measure sh -c "find '$game' -type f -print0 | xargs -0 openssl dgst -sha1 >/dev/null")

echo
echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
echo
echo "Scan: $files files, $total_mib MiB, warm cache, best of $RUNS"
printf '  %-34s %8s %10s %10s %8s\n' tool seconds MiB/s "peak MiB" "CPU s"
row() {
  printf '  %-34s %8.3f %10.0f %10s %8.3f\n' "$1" "$2" \
    "$(awk -v m="$total_mib" -v s="$2" 'BEGIN{print m/s}')" "$(mib "$3")" "$4"
}
row "kestrune scan (all cores)" $scan_ours
row "kestrune scan (1 thread)" $scan_one
row "sha1sum (serial)" $scan_sha1sum
row "openssl dgst -sha1 (serial)" $scan_openssl
echo "  kestrune vs openssl dgst: $(ratio "$(echo "$scan_openssl" | awk '{print $1}')" "$(echo "$scan_ours" | awk '{print $1}')")x faster (target >= 2x);" \
  "CPU: $(ratio "$(echo "$scan_openssl" | awk '{print $3}')" "$(echo "$scan_ours" | awk '{print $3}')")x less"
# The machine's SHA-1 limit: hashing in memory on every core, no file read at all.
limit_kb=$(openssl speed -multi "$(nproc)" -bytes 16384 -seconds 2 sha1 2>/dev/null | awk '$1=="sha1"{print $2}' | tail -1)
limit_mib=$(awk -v k="${limit_kb%k}" 'BEGIN{printf "%.0f", k * 1000 / 1048576}')
ours_mib=$(awk -v m="$total_mib" -v s="$(echo "$scan_ours" | awk '{print $1}')" 'BEGIN{printf "%.0f", m / s}')
echo "  SHA-1 limit (openssl speed -multi $(nproc) sha1, 16 KiB blocks): $limit_mib MiB/s;" \
  "kestrune scan: $(awk -v a="$ours_mib" -v b="$limit_mib" 'BEGIN{printf "%.0f", 100 * a / b}')% of it (target >= 85%)"

fi

# ---- downloads -----------------------------------------------------------------------------------
# update_ours <set> [limit]: the engine into a fresh folder, with a speed limit in bytes per second
# if given; prints "download-seconds peak-KiB cpu-seconds total-seconds".
update_ours() {
  local out="$work/out-ours"
  rm -rf "$out" && mkdir -p "$out/work"
  "$bench" update "$work/www/$1.json" "$out/game" "$out/work" "$work/ca.pem" ${2:+"$2"}
}
update_curl() {
  local out="$work/out-curl"
  rm -rf "$out" && mkdir -p "$out"
  (cd "$out" && "$bench" measure curl -s -S --fail --create-dirs --cacert "$work/ca.pem" -K "$work/www/$1.curl")
}
update_aria2() {
  local out="$work/out-aria2"
  rm -rf "$out" && mkdir -p "$out"
  "$bench" measure aria2c -j1 --ca-certificate="$work/ca.pem" -d "$out" -i "$work/www/$1.aria2" \
    --allow-overwrite=true --auto-file-renaming=false --console-log-level=warn \
    --summary-interval=0 --download-result=hide --quiet=true
}

# interleaved <a-command> <b-command>: runs both RUNS times, one after the other, so that both see
# the same load; prints the best line of each, separated by "|".
interleaved() {
  local a_best="" b_best="" out
  for _ in $(seq "$RUNS"); do
    out=$($1)
    if [ -z "$a_best" ] || awk -v a="$(echo "$out" | awk "{print \$$2}")" -v b="$(echo "$a_best" | awk "{print \$$2}")" 'BEGIN{exit !(a<b)}'; then a_best=$out; fi
    out=$($3)
    if [ -z "$b_best" ] || awk -v a="$(echo "$out" | awk '{print $1}')" -v b="$(echo "$b_best" | awk '{print $1}')" 'BEGIN{exit !(a<b)}'; then b_best=$out; fi
  done
  echo "$a_best|$b_best"
}

declare -A summary
for set in ${SETS-small large}; do
  if [ "$set" = small ]; then n=$SMALL; size=$small_mib; else n=$LARGE; size=$large_mib; fi
  # Ours is ranked by its whole run (to "completed"), which is what a player waits for.
  pair=$(interleaved "update_ours $set" 4 "update_curl $set")
  ours=${pair%%|*}
  curl_line=${pair##*|}
  aria2_line=$(RUNS=$ARIA2_RUNS best update_aria2 "$set")
  ours_total=$(echo "$ours" | awk '{print $4}')
  echo
  echo "Update, $set set: $n files, $size MiB over HTTPS from nginx on 127.0.0.1, best of $RUNS interleaved"
  printf '  %-34s %8s %10s %10s %10s %8s\n' tool seconds files/s MiB/s "peak MiB" "CPU s"
  drow() {
    printf '  %-34s %8.3f %10.0f %10.1f %10s %8.3f\n' "$1" "$2" \
      "$(awk -v n="$n" -v s="$2" 'BEGIN{print n/s}')" \
      "$(awk -v m="$size" -v s="$2" 'BEGIN{print m/s}')" "$(mib "$3")" "$4"
  }
  drow "kestrune downloads (to finalizing)" $ours
  printf '  %-34s %8.3f %10.0f %10.1f %10s %8s\n' "kestrune whole run (to completed)" "$ours_total" \
    "$(awk -v n="$n" -v s="$ours_total" 'BEGIN{print n/s}')" \
    "$(awk -v m="$size" -v s="$ours_total" 'BEGIN{print m/s}')" "$(mib "$(echo "$ours" | awk '{print $2}')")" -
  drow "curl -K (one process, keep-alive)" $curl_line
  drow "aria2c -j1 (best of $ARIA2_RUNS)" $aria2_line
  curl_s=$(echo "$curl_line" | awk '{print $1}')
  whole=$(ratio "$curl_s" "$ours_total")
  downloads=$(ratio "$curl_s" "$(echo "$ours" | awk '{print $1}')")
  cpu=$(ratio "$(echo "$ours" | awk '{print $3}')" "$(echo "$curl_line" | awk '{print $3}')")
  if [ "$set" = small ]; then
    line="small set, whole run vs curl -K, files per second: ${whole}x (target >= 1.0x)"
  else
    line="large set, whole run vs curl -K, MB per second: ${whole}x (target >= 1.0x)"
  fi
  echo "  $line; downloads alone ${downloads}x; CPU used: ${cpu}x curl's"
  summary[$set]="$line; peak memory $(mib "$(echo "$ours" | awk '{print $2}')") MiB"
done

# ---- profile -------------------------------------------------------------------------------------
# PROFILE="small large": where one whole run of each named set spends its CPU time, by shared
# object (the system's libraries carry no symbols) and, for our own code, by function.
for set in ${PROFILE:-}; do
  out="$work/out-profile"
  rm -rf "$out" && mkdir -p "$out/work"
  perf record -q -F 1999 -g -o "$work/perf.data" -- \
    "$bench" update "$work/www/$set.json" "$out/game" "$out/work" "$work/ca.pem" >/dev/null 2>&1
  echo
  echo "Profile of one whole run of the $set set: self time by shared object"
  { perf report -i "$work/perf.data" --stdio --no-children --sort dso 2>/dev/null |
    grep -E '^ +[0-9]' | head -8; } || true
  echo "  ... and by function, ours and the C library"
  { perf report -i "$work/perf.data" --stdio --no-children --sort dso,symbol \
    --dsos "$(basename "$bench")",libc.so.6 2>/dev/null | grep -E '^ +[0-9]' | head -12 |
    sed -E 's/ +- +- *$//'; } || true
done

# ---- rate ----------------------------------------------------------------------------------------
if [ "$MODE" = rate ]; then
  echo
  echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
  echo
  echo "Speed limit: one file of $large_mib MiB over HTTPS from nginx on 127.0.0.1, one run per limit"
  printf '  %-26s %9s %12s %14s\n' limit seconds "MiB/s" "vs the limit"
  for limit in ${RATE_LIMITS:-1 4 16}; do
    secs=$(update_ours large "$((limit << 20))" | awk '{print $1}')
    achieved=$(awk -v m="$large_mib" -v s="$secs" 'BEGIN{printf "%.3f", m / s}')
    printf '  %-26s %9.3f %12.3f %+13.1f%%\n' "$limit MiB/s" "$secs" "$achieved" \
      "$(awk -v a="$achieved" -v l="$limit" 'BEGIN{print 100 * (a / l - 1)}')"
  done
  pair=$(interleaved "update_ours large" 1 "update_curl large")
  ours=${pair%%|*}
  curl_line=${pair##*|}
  ours_s=$(echo "$ours" | awk '{print $1}')
  curl_s=$(echo "$curl_line" | awk '{print $1}')
  printf '  %-26s %9.3f %12.1f %14s\n' "off (best of $RUNS)" "$ours_s" \
    "$(awk -v m="$large_mib" -v s="$ours_s" 'BEGIN{print m / s}')" -
  printf '  %-26s %9.3f %12.1f %14s\n' "curl (best of $RUNS)" "$curl_s" \
    "$(awk -v m="$large_mib" -v s="$curl_s" 'BEGIN{print m / s}')" -
  echo "  off vs curl, MiB per second: $(ratio "$curl_s" "$ours_s")x (downloads to \"finalizing\");" \
    "whole run: $(ratio "$curl_s" "$(echo "$ours" | awk '{print $4}')")x"
  exit 0
fi

# ---- resume --------------------------------------------------------------------------------------
resume_out="$work/out-resume"
rm -rf "$resume_out" && mkdir -p "$resume_out/work"
read -r file_bytes kept_bytes sent_bytes < <("$bench" resume "$work/www/large.json" "$resume_out/game" \
  "$resume_out/work" "$work/ca.pem" "$work/nginx/logs/large.log")
resume_pct=$(awk -v s="$sent_bytes" -v f="$file_bytes" 'BEGIN{printf "%.1f", 100 * s / f}')
echo
echo "Resume: killed (SIGKILL) at half of a $((file_bytes >> 20)) MiB file, then started again"
echo "  kept after the kill: $((kept_bytes >> 20)) MiB; downloaded by the restart: $((sent_bytes >> 20)) MiB = ${resume_pct}% of the file (target <= 55%)"

echo
echo "Summary"
for set in ${SETS-small large}; do echo "  ${summary[$set]}"; done
echo "  resume after a kill at 50%: the restart downloaded ${resume_pct}% of the file (target <= 55%)"
