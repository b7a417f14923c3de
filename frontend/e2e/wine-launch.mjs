// The Windows launcher end to end under wine: kestrune-launcher.exe in browser mode against the demo
// backend running natively, driven through its page in Debian's chromium. The game's client is the
// Windows stand-in, which the launcher downloads with the game, starts through CreateProcessW and
// hands the game token over the real named pipe.
//
// Run by scripts/windows/e2e.sh, which sets KESTRUNE_LAUNCHER (the .exe), KESTRUNE_LAUNCHER_COMMAND
// (wine), KESTRUNE_DEVSERVER (the native backend) and KESTRUNE_WINDOWS_CLIENT (the stand-in .exe),
// inside a prefix whose wineserver outlives the test. Named so that `node --test e2e/` (the Linux
// run) leaves it out.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, resolve, sep } from 'node:path';
import { after, before, it } from 'node:test';

import { artefactDir, openBrowser, openLauncher, screenshot, signIn, startDemoBackend, waitFor } from './demo.mjs';
import { launcherCommand } from './launcher.mjs';

const windowsClient = process.env.KESTRUNE_WINDOWS_CLIENT;
if (!windowsClient) throw new Error('set KESTRUNE_WINDOWS_CLIENT to the Windows stand-in game client');

// wine's Z: drive is the host's root.
const windowsPath = (path) => 'Z:' + resolve(path).replaceAll('/', '\\');

// The backend's settings as the Windows launcher needs them: its files by Windows paths, its TLS
// servers by the name their certificate carries (Schannel checks no address), the real registry
// of the prefix in place of the stand-in folder, and no runner (the downloaded client is a program
// there). The plain-HTTP hosts keep their address: the news names its images by it.
function windowsSettings(env) {
  const out = {};
  for (const [name, value] of Object.entries(env)) {
    if (name === 'KESTRUNE_GAME_RUNNER' || name === 'KESTRUNE_REGISTRY_DIR') continue;
    if (name === 'KESTRUNE_CA_FILE' || name === 'KESTRUNE_DEMO_INSTALLER_LOG') out[name] = windowsPath(value);
    else out[name] = value.replace(/^https:\/\/127\.0\.0\.1:/, 'https://localhost:');
  }
  return out;
}

// The launcher's entry in the prefix's registry, where it keeps the game folder it was given.
const LAUNCHER_KEY = 'HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Kestrune}_is1';
const wineReg = (...args) =>
  execFileSync(launcherCommand[0] ?? 'wine', ['reg', ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

const sha1 = (file) => createHash('sha1').update(readFileSync(file)).digest('hex');

function filesUnder(root) {
  const out = new Map();
  for (const entry of readdirSync(root, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const path = join(entry.parentPath ?? entry.path, entry.name);
    out.set(relative(root, path).split(sep).join('/'), path);
  }
  return out;
}

// The game as the backend serves it: the publisher's files with the server's own over them, less
// the kinds the launcher never installs.
function expectedGame(stateDir) {
  const expected = new Map();
  for (const side of ['official', 'private']) {
    for (const [rel, path] of filesUnder(join(stateDir, 'game', side))) {
      if (/\.(html|gif)$/i.test(rel)) continue;
      expected.set(rel, sha1(path));
    }
  }
  return expected;
}

let backend;
let browser;
let gameFolder;

before(async () => {
  // A folder stored by an earlier run would spare the launcher its first start's folder choice.
  try {
    wineReg('delete', LAUNCHER_KEY, '/f');
  } catch {
    // no entry yet
  }
  backend = await startDemoBackend(['--game-client', windowsClient]);
  browser = await openBrowser();
  gameFolder = mkdtempSync(join(tmpdir(), 'kestrune-wine-game-'));
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  if (gameFolder) rmSync(gameFolder, { recursive: true, force: true });
});

const status = (page) => page.locator('.status-bar__text');
const primary = (page) => page.locator('.status-bar__action');

it('signs in, installs the game and starts the Windows client with its session over the named pipe', async () => {
  const backendOut = { env: windowsSettings(backend.env) };
  // The machine's own registry key, as a player's launcher uses it: no stand-in folder.
  const { page, launcher, close } = await openLauncher(browser, backendOut, {
    config: { debug_enabled: true },
    env: { KESTRUNE_REGISTRY_DIR: '' },
  });
  const log = () => {
    try {
      return readFileSync(join(launcher.dir, 'logs', 'launcher.log'), 'utf8');
    } catch {
      return '(no launcher log)';
    }
  };
  const panel = async () =>
    `${await status(page).textContent()} / ${await primary(page).textContent()} / ` +
    `${page.consoleErrors.join('; ')}\n${log()}`;
  const record = join(gameFolder, 'standin-client.json');
  try {
    await signIn(page, 'demo');
    await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor({ state: 'detached', timeout: 30000 });

    // The folder, typed in the system's spelling; the launcher then compares it with the backend's lists.
    const overlay = page.getByRole('dialog', { name: 'Select Game Folder' });
    await overlay.waitFor({ timeout: 30000 });
    const field = overlay.getByRole('textbox', { name: 'Game Folder' });
    await field.fill(windowsPath(gameFolder));
    await field.press('Enter');
    await overlay.waitFor({ state: 'detached', timeout: 30000 });
    // ...and stores it in the registry as its installer would.
    const stored = wineReg('query', LAUNCHER_KEY, '/v', 'InstallLocation');
    assert.ok(stored.includes(`REG_SZ    ${windowsPath(gameFolder)}`), stored);
    const expected = expectedGame(join(backend.dir, 'state'));
    await waitFor(async () => / files ready - /.test(await status(page).textContent()), 60000, panel);
    assert.match(await status(page).textContent(), new RegExp(`^${expected.size} files ready - `));

    await primary(page).click();
    await waitFor(async () => (await status(page).textContent()) === 'Game is up to date.', 90000, panel);
    assert.equal(await primary(page).textContent(), 'Launch Game');

    // Exactly the backend's files, each with its content.
    const installed = new Map([...filesUnder(gameFolder)].map(([rel, path]) => [rel, sha1(path)]));
    assert.deepEqual(installed, expected);
    await screenshot(page, 'wine-up-to-date');

    await primary(page).click();
    await waitFor(() => existsSync(record), 60000, async () => `no record from the client; ${await panel()}`);
    const got = JSON.parse(readFileSync(record, 'utf8'));
    assert.equal(got.error, '', JSON.stringify(got));
    assert.deepEqual(got.arguments, ['gf', '0']);
    assert.equal(got.working_directory.toLowerCase(), windowsPath(gameFolder).toLowerCase());
    assert.equal(got.application_id, 'Kestrune');
    assert.equal(got.session_id_variables, 1);
    // The session the client was given is the one the pipe confirmed; the log says the game started
    // but never names the session's id.
    await waitFor(() => /Game started successfully with Session ID: \[redacted\]/.test(log()), 10000, log);
    assert.match(got.session_id, /^[0-9a-f-]{36}$/);
    assert.ok(!log().includes(got.session_id), 'the session id reached the log');
    assert.equal(got.init_session, got.session_id);
    assert.equal(got.client_running, true);
    assert.equal(got.game_account_name, 'Kestrune');
    // The code the pipe handed over is the game token the API issued for this sign-in.
    assert.match(got.authorization_code_sha256, /^[0-9a-f]{64}$/);
    assert.ok(
      backend.output.includes(`api game token for "demo" (sha256 ${got.authorization_code_sha256})`),
      backend.output,
    );

    // The launcher sees its client in the process list and ends it.
    assert.equal(await page.evaluate(() => window.kestrune.call('CheckGameProcessRunning')), true);
    await page.evaluate(() => window.kestrune.call('KillGameProcess'));
    const running = () => page.evaluate(() => window.kestrune.call('CheckGameProcessRunning'));
    await waitFor(async () => (await running()) === false, 20000, log);
    assert.deepEqual(page.consoleErrors.filter((t) => /Failed to check for updates|Primary action failed/.test(t)), []);
  } finally {
    // A client left by a failed step would hold the folder until the wineserver ends.
    if (existsSync(record)) await page.evaluate(() => window.kestrune.call('KillGameProcess')).catch(() => {});
    // Kept for people to read: the launcher's folder goes with it.
    mkdirSync(artefactDir, { recursive: true });
    writeFileSync(join(artefactDir, 'wine-launcher.log'), log());
    await close();
  }
});
