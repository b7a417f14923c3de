// First paint of the interface in browser mode: starts the launcher in a fresh working directory,
// opens its address in Debian's chromium (already running, so only the launcher and the page are
// timed) and reads the page's first contentful paint. Prints each run and the median.
//
//   node bench/first_paint.mjs [path/to/kestrune-launcher] [runs]
// (bench/first_paint.sh builds the launcher and runs this.)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(root, 'frontend', 'package.json'))('playwright-core');
const launcherPath = resolve(process.argv[2] ?? join(root, 'build', 'release', 'src', 'kestrune-launcher'));
const runs = Number(process.argv[3] ?? 5);

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function startLauncher(dir) {
  const child = spawn(launcherPath, ['--browser', '--no-open', '--port', '0'], {
    cwd: dir,
    env: { ...process.env, XDG_DATA_HOME: join(dir, 'xdg') },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  return new Promise((resolveUrl, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Interface: (\S+)/.exec(out);
      if (m) resolveUrl({ child, url: m[1] });
    });
    child.on('exit', (code) => reject(new Error(`the launcher ended (${code}) before printing its address`)));
  });
}

async function oneRun(browser) {
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-paint-'));
  const page = await browser.newPage({ viewport: { width: 1060, height: 650 } });
  const spawned = Date.now();
  const { child, url } = await startLauncher(dir);
  try {
    await page.goto(url, { waitUntil: 'load' });
    const paint = await page.evaluate(
      () =>
        new Promise((done) => {
          new PerformanceObserver((list) => {
            const fcp = list.getEntriesByName('first-contentful-paint')[0];
            if (fcp) done({ fcp: fcp.startTime, at: performance.timeOrigin + fcp.startTime });
          }).observe({ type: 'paint', buffered: true });
        }),
    );
    return { fcp: paint.fcp, fromSpawn: paint.at - spawned };
  } finally {
    await page.close();
    child.kill('SIGTERM');
    await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
    rmSync(dir, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: FLAGS });
try {
  await oneRun(browser); // warm-up: the first page of a new browser pays for its own start
  const results = [];
  for (let i = 0; i < runs; i++) {
    const r = await oneRun(browser);
    results.push(r);
    console.log(`run ${i + 1}: first contentful paint ${r.fcp.toFixed(0)} ms after navigation start, ` +
      `${r.fromSpawn.toFixed(0)} ms after the launcher was started`);
  }
  console.log(`median of ${runs}: ${median(results.map((r) => r.fcp)).toFixed(0)} ms after navigation start, ` +
    `${median(results.map((r) => r.fromSpawn)).toFixed(0)} ms after the launcher was started`);
} finally {
  await browser.close();
}
