// The launcher's page against the demo backend: starts kestrune-devserver with its state in a
// temporary folder, a launcher pointed at it, and a chromium page on the launcher's interface.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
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

// A launcher in a working directory of its own, pointed at the backend, and its page in chromium,
// opened once `beforePage(launcher)` has resolved (a player who opens the address late).
export async function openLauncher(browser, backend, { config, env = {}, path = '/', beforePage } = {}) {
  // Each launcher keeps its own registry stand-in: the demo's names an installed game folder,
  // which would spare these tests the first start's folder choice.
  const { KESTRUNE_REGISTRY_DIR: _demoRegistry, ...backendEnv } = backend.env;
  const launcher = await startLauncher({ config, env: { ...backendEnv, ...env } });
  if (beforePage) await beforePage(launcher);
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
