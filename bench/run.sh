#!/usr/bin/env bash
# The game file update against standard tools, in one run:
#   - the manifest scan vs sha1sum and openssl dgst -sha1 over the same tree (warm cache);
#   - downloading a set of small files and a set of large files from nginx over HTTPS on
#     127.0.0.1 vs curl (one process for all URLs, keep-alive) and aria2c -j1;
#   - peak memory of each.
# Every figure is the best of RUNS runs (aria2c, far slower on small files, of ARIA2_RUNS). Sizes
# can be changed:
#   SMALL=3000 LARGE=3 LARGE_MIB=64 RUNS=3 ARIA2_RUNS=1 bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

SMALL=${SMALL:-3000}
LARGE=${LARGE:-3}
LARGE_MIB=${LARGE_MIB:-64}
RUNS=${RUNS:-3}
ARIA2_RUNS=${ARIA2_RUNS:-1}

bash scripts/setup.sh
if [ -f frontend/package.json ]; then
  bash scripts/build-frontend.sh >/dev/null
fi
cmake --preset release >/dev/null
cmake --build --preset release --target kestrune-bench >/dev/null
bench=$PWD/build/release/bench/kestrune-bench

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

# ---- downloads -----------------------------------------------------------------------------------
# update_ours <set>: the engine into a fresh folder; prints "download-seconds peak-KiB cpu-seconds
# total-seconds".
update_ours() {
  local out="$work/out-ours"
  rm -rf "$out" && mkdir -p "$out/work"
  "$bench" update "$work/www/$1.json" "$out/game" "$out/work" "$work/ca.pem"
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

for set in small large; do
  if [ "$set" = small ]; then n=$SMALL; size=$small_mib; else n=$LARGE; size=$large_mib; fi
  ours=$(best update_ours "$set")
  curl_line=$(best update_curl "$set")
  aria2_line=$(RUNS=$ARIA2_RUNS best update_aria2 "$set")
  ours_total=$(echo "$ours" | awk '{print $4}')
  echo
  echo "Update, $set set: $n files, $size MiB over HTTPS from nginx on 127.0.0.1, best of $RUNS"
  printf '  %-34s %8s %10s %10s %10s %8s\n' tool seconds files/s MiB/s "peak MiB" "CPU s"
  drow() {
    printf '  %-34s %8.3f %10.0f %10.1f %10s %8.3f\n' "$1" "$2" \
      "$(awk -v n="$n" -v s="$2" 'BEGIN{print n/s}')" \
      "$(awk -v m="$size" -v s="$2" 'BEGIN{print m/s}')" "$(mib "$3")" "$4"
  }
  drow "kestrune (fetch, SHA-1, rename)" $ours
  printf '  %-34s %8.3f\n' "kestrune incl. final rescan" "$ours_total"
  drow "curl -K (one process, keep-alive)" $curl_line
  drow "aria2c -j1 (best of $ARIA2_RUNS)" $aria2_line
  speed=$(ratio "$(echo "$curl_line" | awk '{print $1}')" "$(echo "$ours" | awk '{print $1}')")
  cpu=$(ratio "$(echo "$ours" | awk '{print $3}')" "$(echo "$curl_line" | awk '{print $3}')")
  if [ "$set" = small ]; then
    echo "  kestrune vs curl, files per second: ${speed}x (target >= 1x); CPU used: ${cpu}x curl's"
  else
    echo "  kestrune vs curl, bytes per second: ${speed}x (target >= 0.9x); CPU used: ${cpu}x curl's"
  fi
done
