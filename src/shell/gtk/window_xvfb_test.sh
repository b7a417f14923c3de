#!/usr/bin/env bash
# The desktop window under Xvfb: it opens frameless at 1060x650, the page renders (a screenshot
# that is not blank), DOM-ready reaches the native side, dragging the page moves the window, the
# native dialogs answer their callers, the page's Close button and SIGTERM both end the launcher
# after the shut-down hook, and without a display the launcher says so and suggests --browser.
#   window_xvfb_test.sh <path to kestrune-launcher>
set -euo pipefail
launcher=$(realpath "$1")
work=$(mktemp -d)
xvfb_pid=""
launcher_pid=""
api_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null || true
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/run/err.txt" ] && { echo "--- launcher stderr:" >&2; grep -v ALSA "$work/run/err.txt" >&2 || true; }
  exit 1
}

# Xvfb picks a free display number and writes it to the given descriptor.
exec 5> "$work/display"
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 KESTRUNE_SHELL_DEBUG=1 KESTRUNE_TEST_HOOKS=1
# GSETTINGS_BACKEND: the folder picker keeps its settings in memory (no session bus here).
export GSETTINGS_BACKEND=memory
export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
export KESTRUNE_REGISTRY_DIR="$work/registry"  # the registry stand-in, never the machine's own
# A private runtime folder of its own: the user's may be in use by other launchers.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# A signed-in player with a game folder, so the page shows its main screen (no sign-in overlay
# over the header). A small HTTPS API with a certificate of its own accepts the start-up token
# refresh, so the account stays signed in however slowly the test runs.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/api.key" -out "$work/api.pem" 2> /dev/null
python3 -c 'import http.server,ssl,sys
class Api(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        ok = self.path == "/api/v1/auth/refresh"
        body = b"{\"accessToken\":\"a\",\"refreshToken\":\"t2\",\"expiresAt\":\"2099-01-01T00:00:00Z\"}" if ok else b"{}"
        self.send_response(200 if ok else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Api)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1]); sys.stdout.flush()
server.serve_forever()' "$work/api.pem" "$work/api.key" > "$work/api-port" 2>/dev/null &
api_pid=$!
for _ in $(seq 50); do [ -s "$work/api-port" ] && break; sleep 0.1; done
export KESTRUNE_API_URL="https://127.0.0.1:$(head -1 "$work/api-port")" KESTRUNE_CA_FILE="$work/api.pem"
mkdir -p "$work/game"

start_launcher() {
  rm -rf "$work/run" && mkdir -p "$work/run"
  printf '{"debug_enabled": true, "game_folder": "%s", "accounts": [{"id": "id1", "username": "player", "refresh_token": "t"}], "active_account_id": "id1"}' \
    "$work/game" > "$work/run/config.json"
  (cd "$work/run" && exec "$launcher" > out.txt 2> err.txt) &
  launcher_pid=$!
  for _ in $(seq 300); do
    grep -q "shell: DOM ready after" "$work/run/err.txt" 2>/dev/null && return 0
    kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended before DOM-ready"
    sleep 0.1
  done
  fail "DOM-ready did not reach the launcher within 30 s"
}

wait_exit() {  # waits for the launcher; checks exit status 0 and the log's closing separator
  local status=0
  for _ in $(seq 150); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$launcher_pid" 2>/dev/null && fail "the launcher did not end within 15 s"
  wait "$launcher_pid" || status=$?
  launcher_pid=""
  [ "$status" -eq 0 ] || fail "exit status $status"
  tail -1 "$work/run/logs/launcher.log" | grep -Eq '^\[[^]]+\] ={51}$' ||
    fail "the log does not end with the separator: $(tail -2 "$work/run/logs/launcher.log")"
}

window_geometry() {  # prints "x y width height" of the visible window
  local info
  info=$(xwininfo -id "$1")
  echo "$(awk '/Absolute upper-left X/{print $4}' <<< "$info") $(awk '/Absolute upper-left Y/{print $4}' <<< "$info") $(awk '/Width:/{print $2}' <<< "$info") $(awk '/Height:/{print $2}' <<< "$info")"
}

# --- first run: window, page, drag, Close button
start_launcher
window=$(xdotool search --onlyvisible --name '^Kestrune-Launcher$' | head -1)
[ -n "$window" ] || fail "no visible window named Kestrune-Launcher"
read -r x y width height < <(window_geometry "$window")
[ "$width" = 1060 ] && [ "$height" = 650 ] || fail "window is ${width}x${height}, not 1060x650"
# Centred on the 1600x1000 screen.
[ "$x" = 270 ] && [ "$y" = 175 ] || fail "window at $x,$y, not centred at 270,175"
props=$(xprop -id "$window")
grep -q '_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0' <<< "$props" || fail "window is decorated: $(grep MOTIF <<< "$props")"
grep -q 'program specified minimum size: 1060 by 650' <<< "$props" || fail "no minimum size hint"
grep -q 'program specified maximum size: 1060 by 650' <<< "$props" || fail "no maximum size hint"

# The page renders: the window's part of the screen shows an image (not one flat colour) and the
# red Close button where the header puts it. The native first frame (poster, shade, panels) also
# shows an image, but no Close button: only the button says the web view has drawn the page
# itself, which a slow run (a sanitizer build) reaches seconds later.
deviation=0
red=0
green=255
page_drawn() {
  awk -v d="$deviation" 'BEGIN { exit !(d > 0.02) }' && [ "$red" -gt 150 ] && [ "$green" -lt 100 ]
}
for _ in $(seq 120); do
  import -window root "$work/screen.png"
  convert "$work/screen.png" -crop "1060x650+$x+$y" +repage "$work/window.png"
  deviation=$(convert "$work/window.png" -format '%[fx:standard_deviation]' info:)
  read -r red green <<< "$(convert "$work/window.png" -format '%[fx:int(255*p{970,49}.r)] %[fx:int(255*p{970,49}.g)]' info:)"
  page_drawn && break
  sleep 0.5
done
awk -v d="$deviation" 'BEGIN { exit !(d > 0.02) }' || fail "the window looks blank (deviation $deviation)"
[ "$red" -gt 150 ] && [ "$green" -lt 100 ] || fail "no red Close button at 970,49 (r=$red g=$green)"
[ -n "${KESTRUNE_SCREENSHOT:-}" ] && cp "$work/window.png" "$KESTRUNE_SCREENSHOT"

# Dragging an empty part of the page moves the window.
xdotool mousemove $((x + 700)) $((y + 300)) mousedown 1
# The move starts once the page's drag request has reached the window; only then move the pointer.
for _ in $(seq 100); do grep -q "shell: window drag from" "$work/run/err.txt" && break; sleep 0.1; done
grep -q "shell: window drag from $((x + 700)),$((y + 300))" "$work/run/err.txt" ||
  fail "the window drag did not start at the pressed point"
xdotool mousemove $((x + 750)) $((y + 330))
sleep 0.2
xdotool mousemove $((x + 800)) $((y + 350))
sleep 0.3
xdotool mouseup 1
sleep 0.3
read -r nx ny _ _ < <(window_geometry "$window")
[ "$nx" = $((x + 100)) ] && [ "$ny" = $((y + 50)) ] || fail "drag moved the window to $nx,$ny, expected $((x + 100)),$((y + 50))"

# Native dialogs, as the launcher's own code shows them (through the test route), answered by
# clicking their buttons: a question's "Yes", the folder picker's "Select" and "Cancel".
url=$(grep -o 'http://[^ ]*' "$work/run/out.txt")
origin=${url%%/#*}
token=${url##*token=}
ask_dialog() {  # ask_dialog <answer file> <json>: the request waits for the dialog's answer
  curl -s -X POST -H "X-Bridge-Token: $token" -d "$2" "$origin/test/dialog" > "$1" &
}
answer_dialog() {  # answer_dialog <title> <x expression> <y expression> <answer file>
  # Clicks the dialog's button (w, h: the dialog's size) until the caller has its answer; a click
  # that arrives before the dialog can take it is repeated.
  local dialog="" info dx dy w h
  for _ in $(seq 100); do
    dialog=$(xdotool search --onlyvisible --name "^$1\$" | head -1 || true)
    [ -n "$dialog" ] && break
    sleep 0.1
  done
  [ -n "$dialog" ] || fail "no dialog titled $1"
  for _ in $(seq 10); do
    sleep 0.5
    [ -s "$4" ] && return 0
    info=$(xwininfo -id "$dialog" 2>/dev/null) || continue
    dx=$(awk '/Absolute upper-left X/{print $4}' <<< "$info")
    dy=$(awk '/Absolute upper-left Y/{print $4}' <<< "$info")
    w=$(awk '/Width:/{print $2}' <<< "$info")
    h=$(awk '/Height:/{print $2}' <<< "$info")
    xdotool mousemove $((dx + $2)) $((dy + $3)) click 1
  done
}
expect_answer() {  # expect_answer <answer file> <expected body>
  for _ in $(seq 100); do [ -s "$1" ] && break; sleep 0.1; done
  [ "$(cat "$1")" = "$2" ] || fail "dialog answered '$(cat "$1")', expected '$2'"
}
ask_dialog "$work/answer1" '{"kind":"question","title":"Update available","text":"Install it now?"}'
answer_dialog "Update available" 'w * 3 / 4' 'h - 16' "$work/answer1"
expect_answer "$work/answer1" '{"result":"Yes"}'
mkdir -p "$work/games"
ask_dialog "$work/answer2" "{\"kind\":\"folder\",\"title\":\"Choose the game folder\",\"text\":\"$work/games\"}"
answer_dialog "Choose the game folder" 'w - 50' 'h - 24' "$work/answer2"
expect_answer "$work/answer2" "{\"result\":\"$work/games\"}"
ask_dialog "$work/answer3" '{"kind":"folder","title":"Choose again","text":""}'
answer_dialog "Choose again" 'w - 140' 'h - 24' "$work/answer3"
expect_answer "$work/answer3" '{"result":""}'

# The page's Close button quits.
xdotool mousemove $((nx + 978)) $((ny + 49)) click 1
wait_exit
# The view's data stays out of the home folder.
if find "$HOME" -path '*webkitgtk*' | grep -q .; then fail "the web view wrote under the home folder"; fi

# --- second run: SIGTERM runs the normal shut-down in the window too, and a dialog still open
# then answers "No", so its caller is not left waiting.
start_launcher
url=$(grep -o 'http://[^ ]*' "$work/run/out.txt")
origin=${url%%/#*}
token=${url##*token=}
ask_dialog "$work/answer4" '{"kind":"question","title":"Left open","text":"Still there?"}'
for _ in $(seq 100); do xdotool search --onlyvisible --name '^Left open$' > /dev/null && break; sleep 0.1; done
kill -TERM "$launcher_pid"
wait_exit
expect_answer "$work/answer4" '{"result":"No"}'

# --- no display: a clear message and exit status 1
rm -rf "$work/run" && mkdir -p "$work/run"
status=0
(cd "$work/run" && env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" > out.txt 2> err.txt) || status=$?
[ "$status" -eq 1 ] || fail "without a display the exit status is $status, not 1"
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot open the launcher.s window: no display .*--browser' "$work/run/err.txt" ||
  fail "unexpected message without a display: $(cat "$work/run/err.txt")"

echo "window_xvfb_test: 1 passed, 0 failed"
