// Starts the built launcher in browser mode in a fresh working directory and drives its page with
// Debian's chromium (never a downloaded browser).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const launcherPath = process.env.KESTRUNE_LAUNCHER;
if (!launcherPath) throw new Error('set KESTRUNE_LAUNCHER to the built kestrune-launcher');
// What runs the launcher, word by word ("wine" for the Windows build); none runs it directly.
export const launcherCommand = (process.env.KESTRUNE_LAUNCHER_COMMAND ?? '').split(' ').filter(Boolean);

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Starts the launcher; resolves once it printed its interface address. `config` is written to
// config.json as JSON, or as it is when it is a text; null writes none.
export async function startLauncher({ config = { debug_enabled: true }, env = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-e2e-'));
  // A runtime folder of its own, private as the system's: the update download and the game's
  // session pipe live there, and the user's own one may be in use by other launchers.
  mkdirSync(join(dir, 'runtime'), { mode: 0o700 });
  if (typeof config === 'string') writeFileSync(join(dir, 'config.json'), config);
  else if (config) writeFileSync(join(dir, 'config.json'), JSON.stringify(config));
  const [program, ...programArgs] = [...launcherCommand, launcherPath, '--browser', '--no-open'];
  const child = spawn(program, programArgs, {
    cwd: dir,
    env: {
      ...process.env,
      KESTRUNE_TEST_HOOKS: '1',
      KESTRUNE_SHELL_DEBUG: '1',
      XDG_DATA_HOME: join(dir, 'xdg-data'),
      XDG_RUNTIME_DIR: join(dir, 'runtime'),
      // The launcher's registry stand-in, never the machine's own.
      KESTRUNE_REGISTRY_DIR: join(dir, 'registry'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const launcher = { dir, child, stdout: '', stderr: '', url: '', origin: '', token: '' };
  child.stdout.on('data', (d) => (launcher.stdout += d));
  child.stderr.on('data', (d) => (launcher.stderr += d));
  launcher.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await waitFor(() => /Interface: (\S+)/.test(launcher.stdout), 20000, () => `no address; stderr: ${launcher.stderr}`);
  launcher.url = /Interface: (\S+)/.exec(launcher.stdout)[1];
  const parsed = new URL(launcher.url);
  launcher.origin = parsed.origin;
  launcher.token = parsed.hash.replace('#token=', '');
  launcher.emit = (name, payload) =>
    fetch(`${launcher.origin}/test/emit`, {
      method: 'POST',
      headers: { 'X-Bridge-Token': launcher.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, payload }),
    });
  launcher.dialog = async (request) => {
    const res = await fetch(`${launcher.origin}/test/dialog`, {
      method: 'POST',
      headers: { 'X-Bridge-Token': launcher.token, 'Content-Type': 'application/json' },
      body: JSON.stringify(request),
    });
    return res.json();
  };
  launcher.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await launcher.exited;
    rmSync(dir, { recursive: true, force: true });
  };
  return launcher;
}

export async function openBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'kestrune-chromium-'));
  // A fresh profile directory for every run (playwright passes it as --user-data-dir).
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1060, height: 650 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function waitFor(check, timeoutMs, describe = () => 'condition') {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting: ${await describe()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
