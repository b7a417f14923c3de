#!/usr/bin/env python3
"""First paint of the desktop window under Xvfb, timed from the launcher's process start.

    python3 bench/window_first_paint.py <kestrune-launcher> [runs] [screenshot folder]

(bench/window_first_paint.sh builds the release launcher and runs this.)

Xvfb's screen is exactly the window's size, so the centred window covers it. Each run starts the
launcher in a fresh working directory as a signed-in player with a game folder (the main screen,
no overlay over the header; the API accepts connections and never answers, so nothing signs the
player out meanwhile), and reads two pixels of the screen every few milliseconds straight from the
X server: one in the header bar and one just above it. The first frame counts as painted when the
header's translucent bar stands out from the background above it: before that the screen is black
(no window), white (the window's own colour while the page loads) or the page's background alone.
Prints each run and the median, after one warm-up run that is not counted; keeps a screenshot of
each detected frame.
"""
import ctypes
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WIDTH, HEIGHT = 1060, 650
HEADER = (530, 40)  # inside the header bar, between the link buttons and the window buttons
ABOVE = (530, 6)  # the background just above the bar
MIN_CONTRAST = 10  # the bar is white at 10% over the background: about 20 levels brighter
TIMEOUT_S = 20


class Screen:
    """Reads pixels of the root window of one X display through libX11."""

    def __init__(self, display):
        x11 = ctypes.CDLL('libX11.so.6')
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XGetPixel.restype = ctypes.c_ulong
        x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x11 = x11
        self.dpy = x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f'cannot open display {display}')
        self.root = x11.XDefaultRootWindow(self.dpy)

    def column(self, x, y0, y1):
        """Luminance of the pixels (x, y0..y1) as 0-255 values. The 1-pixel-wide image is small;
        the process ends after a few thousand of them, so they are left to it."""
        image = self.x11.XGetImage(self.dpy, self.root, x, y0, 1, y1 - y0 + 1, 0xFFFFFFFF, 2)
        if not image:
            return None
        values = []
        for y in range(y1 - y0 + 1):
            p = self.x11.XGetPixel(image, 0, y)
            r, g, b = (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF
            values.append(0.2126 * r + 0.7152 * g + 0.0722 * b)
        return values


def start_xvfb(work):
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ['Xvfb', '-displayfd', str(write_fd), '-screen', '0', f'{WIDTH}x{HEIGHT}x24', '-br',
         '-nolisten', 'tcp'],
        pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, 'xvfb.log'), 'w'))
    os.close(write_fd)
    with os.fdopen(read_fd) as r:
        number = r.readline().strip()
    if not number:
        xvfb.kill()
        raise RuntimeError('Xvfb did not start')
    return xvfb, f':{number}'


def silent_api():
    """An API address that accepts connections and never answers."""
    server = socket.socket()
    server.bind(('127.0.0.1', 0))
    server.listen(64)
    held = []

    def accept():
        while True:
            try:
                held.append(server.accept())
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    return server, f'https://127.0.0.1:{server.getsockname()[1]}'


def one_run(launcher, screen, env, work, shots, index):
    run_dir = os.path.join(work, f'run{index}')
    game = os.path.join(run_dir, 'game')
    os.makedirs(game)
    with open(os.path.join(run_dir, 'config.json'), 'w') as f:
        f.write('{"debug_enabled": false, "game_folder": "%s", "accounts": [{"id": "id1", '
                '"username": "player", "refresh_token": "t"}], "active_account_id": "id1"}' % game)
    run_env = dict(env, KESTRUNE_REGISTRY_DIR=os.path.join(run_dir, 'registry'))
    started = time.monotonic()
    child = subprocess.Popen([launcher], cwd=run_dir, env=run_env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=open(os.path.join(run_dir, 'err.txt'), 'w'))
    try:
        while time.monotonic() - started < TIMEOUT_S:
            values = screen.column(HEADER[0], ABOVE[1], HEADER[1])
            if values:
                above, bar = values[0], values[-1]
                if above < 250 and bar - above >= MIN_CONTRAST:
                    painted = time.monotonic() - started
                    shot = os.path.join(shots, f'window-first-paint-{index}.png')
                    subprocess.run(['import', '-display', env['DISPLAY'], '-window', 'root', shot],
                                   check=False, stderr=subprocess.DEVNULL)
                    return painted
            if child.poll() is not None:
                raise RuntimeError(f'the launcher ended ({child.returncode}); see {run_dir}/err.txt')
            time.sleep(0.005)
        raise RuntimeError(f'no painted frame within {TIMEOUT_S} s')
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def main():
    launcher = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    shots = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(
        os.path.dirname(launcher)), 'bench-window-first-paint'))
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix='kestrune-window-paint-')
    xvfb, display = start_xvfb(work)
    api, api_url = silent_api()
    try:
        # One home folder for every run, as a person's: the caches that the web view's libraries
        # build on their first start (fonts, media plug-ins) are there from the second run on.
        home = os.path.join(work, 'home')
        env = dict(os.environ, DISPLAY=display, KESTRUNE_API_URL=api_url, GSETTINGS_BACKEND='memory',
                   HOME=home, XDG_CACHE_HOME=os.path.join(home, '.cache'),
                   XDG_DATA_HOME=os.path.join(home, '.local', 'share'))
        env.pop('WAYLAND_DISPLAY', None)
        os.makedirs(home)
        screen = Screen(display)
        t = one_run(launcher, screen, env, work, shots, 0)
        print(f'warm-up run (not counted, empty caches): {t * 1000:.0f} ms', flush=True)
        time.sleep(0.5)
        times = []
        for i in range(1, runs + 1):
            t = one_run(launcher, screen, env, work, shots, i)
            times.append(t)
            print(f'run {i}: first painted frame {t * 1000:.0f} ms after the process start', flush=True)
            time.sleep(0.5)  # the previous window is gone before the next one starts
        print(f'median of {runs}: {statistics.median(times) * 1000:.0f} ms (screenshots in {shots})')
    finally:
        api.close()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
