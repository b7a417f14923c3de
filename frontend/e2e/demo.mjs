// The launcher's page against the demo backend: starts kestrune-devserver with its state in a
// temporary folder, a launcher pointed at it, and a chromium page on the launcher's interface.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';

import { launcherPath, openBrowser, startLauncher, waitFor } from './launcher.mjs';

const buildDir = resolve(dirname(launcherPath), '..');
export const devserverPath =
  process.env.KESTRUNE_DEVSERVER ?? join(buildDir, 'tools', 'devserver', 'kestrune-devserver');
// Screenshots are kept here for people to look at.
export const artefactDir = process.env.KESTRUNE_E2E_ARTEFACTS ?? join(buildDir, 'e2e-screenshots');

// Starts the demo backend; resolves with its settings (KESTRUNE_* variables) once it answers.
export async function startDemoBackend(args = []) {
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-demo-'));
  const envFile = join(dir, 'env');
  const child = spawn(devserverPath, ['--state-dir', join(dir, 'state'), '--env-file', envFile, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const backend = { dir, child, output: '' };
  child.stdout.on('data', (d) => (backend.output += d));
  child.stderr.on('data', (d) => (backend.output += d));
  backend.exited = new Promise((r) => child.on('exit', r));
  await waitFor(() => existsSync(envFile) || child.exitCode !== null, 30000, () => backend.output);
  assert.ok(existsSync(envFile), `the demo backend did not start: ${backend.output}`);
  backend.env = {};
  for (const line of readFileSync(envFile, 'utf8').split('\n')) {
    const m = /^export (KESTRUNE_\w+)='(.*)'$/.exec(line.trim());
    if (m) backend.env[m[1]] = m[2];
  }
  assert.ok(backend.env.KESTRUNE_API_URL, `no settings in ${envFile}`);
  backend.stop = async () => {
    if (child.exitCode === null) child.kill('SIGTERM');
    await backend.exited;
    rmSync(dir, { recursive: true, force: true });
  };
  return backend;
}

// A plain-HTTP relay that passes responses on at `bytesPerSecond`, so that a download lasts long
// enough to be paused. Put in front of the patch file host.
export async function startSlowRelay(target, bytesPerSecond) {
  const upstream = new URL(target);
  const server = http.createServer((req, res) => {
    const out = http.request(
      { host: upstream.hostname, port: upstream.port, path: req.url, method: req.method, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        const chunk = Math.max(1024, Math.floor(bytesPerSecond / 20));
        const queue = [];
        let ended = false;
        let sending = false;
        // One piece at a time; the upstream is read again only once the queue is empty, and the
        // answer ends only after its last piece went out.
        const pump = () => {
          if (sending) return;
          const piece = queue.shift();
          if (!piece) {
            if (ended) res.end();
            else answer.resume();
            return;
          }
          sending = true;
          res.write(piece);
          setTimeout(() => {
            sending = false;
            pump();
          }, (piece.length / bytesPerSecond) * 1000);
        };
        answer.on('data', (data) => {
          answer.pause();
          for (let at = 0; at < data.length; at += chunk) queue.push(data.subarray(at, at + chunk));
          pump();
        });
        answer.on('end', () => {
          ended = true;
          pump();
        });
      },
    );
    out.on('error', () => res.destroy());
    req.pipe(out);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () =>
      new Promise((r) => {
        server.closeAllConnections();
        server.close(r);
      }),
  };
}

// A launcher in a working directory of its own, pointed at the backend, and its page in chromium.
export async function openLauncher(browser, backend, { config, env = {}, path = '/' } = {}) {
  // Each launcher keeps its own registry stand-in: the demo's names an installed game folder,
  // which would spare these tests the first start's folder choice.
  const { KESTRUNE_REGISTRY_DIR: _demoRegistry, ...backendEnv } = backend.env;
  const launcher = await startLauncher({ config, env: { ...backendEnv, ...env } });
  const page = await browser.context.newPage();
  page.consoleErrors = [];
  page.on('console', (m) => m.type() === 'error' && page.consoleErrors.push(m.text()));
  const url = new URL(launcher.url);
  url.pathname = path;
  await page.goto(url.toString());
  await page.waitForFunction(() => 'kestrune' in window);
  const close = async () => {
    await page.close().catch(() => {});
    await launcher.stop();
  };
  return { launcher, page, close };
}

// Whether the launcher offers the operation (a 404 "unknown operation" means it does not yet).
export async function hasOperation(launcher, operation, args = []) {
  const res = await fetch(`${launcher.origin}/bridge/${operation}`, {
    method: 'POST',
    headers: { 'X-Bridge-Token': launcher.token, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  return res.status !== 404;
}

export async function hasShellRoute(launcher, route, body) {
  const res = await fetch(`${launcher.origin}/shell/${route}`, {
    method: 'POST',
    headers: { 'X-Bridge-Token': launcher.token, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return res.status !== 404;
}

export async function signIn(page, username, password = 'demo') {
  await page.getByPlaceholder('Enter your username').fill(username);
  await page.getByPlaceholder('Enter your password').fill(password);
  await page.getByRole('button', { name: 'Login', exact: true }).click();
}

export async function screenshot(page, name) {
  mkdirSync(artefactDir, { recursive: true });
  const path = join(artefactDir, `${name}.png`);
  // The video's frame differs from run to run; the poster stands still.
  await page.evaluate(() => document.querySelector('video')?.pause());
  await page.screenshot({ path });
  return path;
}

export { openBrowser, waitFor };
