// The launcher's life cycle as a player's machine sees it, under wine: a released installer
// installs the launcher silently; the installed launcher, started in its folder against the demo
// backend, is offered the next release, the player answers Yes, the launcher starts that
// installer and quits, the installer upgrades in place and starts the new launcher; a silent
// uninstall then removes the program and leaves the player's data and the game. The older
// launcher runs as a portable copy, keeping its data in the program folder as releases before the
// per-user folder did; the newer one moves that data into the wine user's own folder and signs the
// account in from there. The programs carry Authenticode signatures of the test's certificate.
//
// Run by scripts/windows/lifecycle.sh, which releases two versions with a test key and sets
// KESTRUNE_OLD_INSTALLER (the older release's installer), KESTRUNE_NEW_RELEASE (the newer
// release's update.json, which the backend serves), KESTRUNE_OLD_VERSION, KESTRUNE_NEW_VERSION and
// KESTRUNE_DEVSERVER and KESTRUNE_SIGN_CA (the certificate that signed the programs), inside a
// prefix whose wineserver outlives the test. Named so that
// `node --test e2e/` (the Linux run) leaves it out.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { userInfo } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';

import { artefactDir, openBrowser, startDemoBackend, waitFor } from './demo.mjs';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`set ${name} (scripts/windows/lifecycle.sh does)`);
  return value;
};
const oldInstaller = env('KESTRUNE_OLD_INSTALLER');
const newRelease = env('KESTRUNE_NEW_RELEASE');
const oldVersion = env('KESTRUNE_OLD_VERSION');
const newVersion = env('KESTRUNE_NEW_VERSION');
const prefix = env('WINEPREFIX');
const signingCa = env('KESTRUNE_SIGN_CA');

// Where things are on the Windows side, and the same places in the prefix.
const drive = join(prefix, 'drive_c');
const installDir = join(drive, 'Program Files', 'Kestrune Launcher');
const INSTALL_DIR = 'C:\\Program Files\\Kestrune Launcher';
const startMenu = join(drive, 'ProgramData', 'Microsoft', 'Windows', 'Start Menu', 'Programs');
const startMenuLink = join(startMenu, 'Kestrune Launcher.lnk');
const desktopLink = join(drive, 'users', 'Public', 'Desktop', 'Kestrune Launcher.lnk');
// The wine user's own folder for the launcher's data (the local application data known folder).
const dataDir = join(drive, 'users', userInfo().username, 'AppData', 'Local', 'Kestrune Launcher');
// What the launcher keeps in its working folder.
const dataFiles = ['config.json', 'manifest.json', 'logs', 'launcher.lock', 'launcher-interface.url', 'last-check.txt'];
const programFiles = [
  'kestrune-launcher.exe',
  'libstdc++-6.dll',
  'libgcc_s_seh-1.dll',
  'libwinpthread-1.dll',
  'zlib1.dll',
  'kestrune-launcher.ico',
  'uninstall.exe',
];
const LAUNCHER_KEY = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestruneLauncher';
// The game's entry, which the launcher reads and writes and the installer never touches.
const GAME_KEY = 'HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Kestrune}_is1';
// The game in its default place, the folder "Game" beside the launcher.
const gameDir = join(installDir, 'Game');
const GAME_DIR = `${INSTALL_DIR}\\Game`;

// No host menu entries for the shortcuts, and no host browser for the interface's address.
const wineEnv = {
  ...process.env,
  WINEDLLOVERRIDES: [process.env.WINEDLLOVERRIDES, 'winemenubuilder.exe=d', 'winebrowser.exe=d']
    .filter(Boolean)
    .join(';'),
};
const wine = (args, options = {}) =>
  execFileSync('wine', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], env: wineEnv, ...options });
// The values of a registry key as name -> data, or null when the key does not exist.
function regValues(key) {
  let out;
  try {
    out = wine(['reg', 'query', key]);
  } catch {
    return null;
  }
  const values = {};
  for (const line of out.split(/\r?\n/)) {
    const m = /^\s+(\S.*?)\s+(REG_\w+)\s+(.*)$/.exec(line);
    if (m) values[m[1]] = m[3].trim();
  }
  return values;
}

const windowsPath = (path) => 'Z:' + resolve(path).replaceAll('/', '\\');

// The version in a program's VS_FIXEDFILEINFO, as "major.minor.patch.build".
function fileVersion(file) {
  const bytes = readFileSync(file);
  const at = bytes.indexOf(Buffer.from([0xbd, 0x04, 0xef, 0xfe]));
  assert.ok(at >= 0, `${file} has no version resource`);
  const ms = bytes.readUInt32LE(at + 8);
  const ls = bytes.readUInt32LE(at + 12);
  return `${ms >>> 16}.${ms & 0xffff}.${ls >>> 16}.${ls & 0xffff}`;
}
// A string of its version resource, such as "ProductVersion".
function versionString(file, name) {
  const text = readFileSync(file).toString('utf16le');
  const m = new RegExp(`${name}\\0+([^\\0]*)\\0`).exec(text);
  return m?.[1];
}

function cleanMachine() {
  try {
    wine(['reg', 'delete', LAUNCHER_KEY, '/f']);
  } catch {
    // not installed
  }
  try {
    wine(['reg', 'delete', GAME_KEY, '/f']);
  } catch {
    // no game entry
  }
  rmSync(installDir, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(startMenuLink, { force: true });
  rmSync(desktopLink, { force: true });
}

const readInterfaceUrl = (dir) => {
  try {
    return readFileSync(join(dir, 'launcher-interface.url'), 'utf8').trim();
  } catch {
    return '';
  }
};
// Verifies a program's Authenticode signature against the test's certificate.
const verifySignature = (file) =>
  execFileSync('osslsigncode', ['verify', '-CAfile', signingCa, '-in', file], { encoding: 'utf8', stdio: 'pipe' });
const bridge = async (url, operation, args = []) => {
  const parsed = new URL(url);
  const res = await fetch(`${parsed.origin}/bridge/${operation}`, {
    method: 'POST',
    headers: { 'X-Bridge-Token': parsed.hash.replace('#token=', ''), 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await res.json();
  if (body.error !== undefined) throw new Error(`${operation}: ${body.error}`);
  return body.result;
};
const log = (dir = dataDir) => {
  try {
    return readFileSync(join(dir, 'logs', 'launcher.log'), 'utf8');
  } catch {
    return `(no launcher log in ${dir})`;
  }
};
// What the player's configuration says about the player: everything but the refresh tokens, which
// each start of the launcher rotates.
function playerRecord(dir) {
  const config = JSON.parse(readFileSync(join(dir, 'config.json'), 'utf8'));
  const accounts = (config.accounts ?? []).map(({ refresh_token: _token, ...rest }) => rest);
  const { accounts: _accounts, ...rest } = config;
  return { ...rest, accounts };
}

let backend;
let browser;

before(async () => {
  cleanMachine();
  backend = await startDemoBackend(['--release', newRelease]);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  mkdirSync(artefactDir, { recursive: true });
  writeFileSync(join(artefactDir, 'wine-lifecycle-launcher.log'), `${log(installDir)}\n${log()}`);
  cleanMachine();
});

it('installs, upgrades itself through the update prompt and uninstalls', async () => {
  // 1. A silent installation, by an installer that carries its version as the launcher does.
  assert.equal(fileVersion(oldInstaller), `${oldVersion}.0`);
  wine([oldInstaller, '/S'], { timeout: 120000 });
  for (const file of programFiles) assert.ok(existsSync(join(installDir, file)), `${file} is not installed`);
  assert.ok(existsSync(startMenuLink), 'no Start-menu shortcut');
  assert.ok(existsSync(desktopLink), 'no desktop shortcut');
  const entry = regValues(LAUNCHER_KEY);
  assert.ok(entry, 'no uninstall entry');
  assert.equal(entry.DisplayName, 'Kestrune Launcher');
  assert.equal(entry.DisplayVersion, oldVersion);
  assert.equal(entry.Publisher, 'Kestrune');
  assert.equal(entry.DisplayIcon, `${INSTALL_DIR}\\kestrune-launcher.exe,0`);
  assert.equal(entry.InstallLocation, INSTALL_DIR);
  assert.equal(entry.UninstallString, `"${INSTALL_DIR}\\uninstall.exe"`);
  assert.equal(entry.QuietUninstallString, `"${INSTALL_DIR}\\uninstall.exe" /S`);
  assert.ok(Number(entry.EstimatedSize) > 1000, `EstimatedSize ${entry.EstimatedSize}`);
  assert.equal(fileVersion(join(installDir, 'kestrune-launcher.exe')), `${oldVersion}.0`);
  // The three programs carry the release's Authenticode signature.
  for (const file of [oldInstaller, join(installDir, 'kestrune-launcher.exe'), join(installDir, 'uninstall.exe')]) {
    assert.match(verifySignature(file), /Signature verification: ok/, file);
  }
  // The player deletes the desktop shortcut; an upgrade must not bring it back.
  rmSync(desktopLink);
  // Releases before the per-user folder kept the data beside the program: a portable copy does.
  writeFileSync(join(installDir, 'portable.txt'), '');

  // The player's game, in its default place, with the game's own entry naming it.
  mkdirSync(gameDir, { recursive: true });
  writeFileSync(join(gameDir, 'player-file.txt'), 'the game stays');
  wine(['reg', 'add', GAME_KEY, '/v', 'InstallLocation', '/d', GAME_DIR, '/f']);
  writeFileSync(join(installDir, 'config.json'), JSON.stringify({ debug_enabled: true, game_folder: GAME_DIR }));

  // 2. The installed launcher, started in its folder as its shortcut starts it, is offered the
  // newer release. Browser mode: the page answers the prompt.
  const settings = {};
  for (const [name, value] of Object.entries(backend.env)) {
    if (name === 'KESTRUNE_GAME_RUNNER' || name === 'KESTRUNE_REGISTRY_DIR') continue;
    settings[name] =
      name === 'KESTRUNE_CA_FILE' ? windowsPath(value) : value.replace(/^https:\/\/127\.0\.0\.1:/, 'https://localhost:');
  }
  const child = spawn('wine', [join(installDir, 'kestrune-launcher.exe'), '--browser', '--no-open'], {
    cwd: installDir,
    // The new launcher, which the installer starts without arguments, serves its interface as
    // browser mode does (wine has no web view runtime, and nobody here answers the question to
    // install it), publishing the address in its folder.
    env: {
      ...wineEnv,
      ...settings,
      KESTRUNE_REGISTRY_DIR: '',
      KESTRUNE_APP_BROWSER: 'C:\\no-window-browser\\none.exe',
      KESTRUNE_WINDOW: 'browser',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const oldExited = new Promise((r) => child.on('exit', r));
  try {
    await waitFor(() => /Interface: (\S+)/.test(stdout), 60000, () => `no address; ${stderr}`);
    const oldUrl = /Interface: (\S+)/.exec(stdout)[1];
    assert.equal(await bridge(oldUrl, 'GetLauncherVersion'), oldVersion);
    // Signed in at once, through the bridge as the page signs in, before the update prompt comes
    // (about 3 s after start-up); the account's token is stored protected for this user.
    let signedIn = null;
    await waitFor(
      async () => {
        signedIn = await bridge(oldUrl, 'Login', ['demo', 'demo']).catch((e) => e);
        return !(signedIn instanceof Error);
      },
      30000,
      () => `${signedIn}`,
    );
    const page = await browser.context.newPage();
    await page.goto(oldUrl);
    const box = page.getByRole('alertdialog', { name: 'Update Available' });
    await box.waitFor({ timeout: 90000 }).catch(async (e) => {
      throw new Error(`${e.message}\n${log(installDir)}`);
    });
    await box.getByText(`New: ${newVersion}`).waitFor();
    const before = playerRecord(installDir);
    assert.equal(before.accounts.length, 1);
    assert.ok(!existsSync(join(dataDir, 'config.json')), 'the portable copy wrote into the per-user folder');
    // The newer release knows the per-user folder; an older one knew no marker.
    rmSync(join(installDir, 'portable.txt'));
    await box.getByRole('button', { name: 'Yes' }).click();
    // The launcher quits about a second after starting the installer.
    const quitLate = new Promise((_, no) => setTimeout(() => no(new Error(`it did not quit\n${log(installDir)}`)), 30000));
    await Promise.race([oldExited, quitLate]);
    await page.close();
    assert.match(log(installDir), /Installer launched successfully/);

    // 3. The installer waits for it, replaces the files and starts the new launcher in its folder.
    await waitFor(() => regValues(LAUNCHER_KEY)?.DisplayVersion === newVersion, 120000, () => `no upgrade; ${log(installDir)}`);
    const newStarted = () => readInterfaceUrl(dataDir) !== '';
    await waitFor(newStarted, 60000, () => `no new launcher; ${log(installDir)}\n${log()}`);
    const newUrl = readInterfaceUrl(dataDir);
    assert.equal(await bridge(newUrl, 'GetLauncherVersion'), newVersion);
    const exe = join(installDir, 'kestrune-launcher.exe');
    assert.equal(fileVersion(exe), `${newVersion}.0`);
    assert.equal(versionString(exe, 'ProductVersion'), newVersion);
    // The player's data came through into the per-user folder, and none is left beside the
    // program: the same configuration, and the same account, signed in again from there.
    assert.deepEqual(playerRecord(dataDir), before);
    for (const name of dataFiles) assert.ok(!existsSync(join(installDir, name)), `${name} is in the program folder`);
    for (const name of ['config.json', 'logs', 'launcher.lock']) {
      assert.ok(existsSync(join(dataDir, name)), `${name} is not in the per-user folder`);
    }
    // Said in the log once start-up has run.
    await waitFor(() => /Moved .*config\.json from /.test(log()), 30000, () => log());
    assert.match(log(), /Token refreshed successfully for account: demo/);
    assert.ok(!existsSync(desktopLink), 'the upgrade brought back the deleted desktop shortcut');
    const accounts = await bridge(newUrl, 'GetAccounts');
    assert.deepEqual(accounts, [{ id: accounts[0].id, username: 'demo' }]);
    assert.equal(await bridge(newUrl, 'HasAccounts'), true);
    assert.equal(regValues(GAME_KEY)?.InstallLocation, GAME_DIR);

    // The new launcher ends as the player's close button ends it.
    const parsed = new URL(newUrl);
    await fetch(`${parsed.origin}/shell/quit`, {
      method: 'POST',
      headers: { 'X-Bridge-Token': parsed.hash.replace('#token=', ''), 'Content-Type': 'application/json' },
      body: '{}',
    });
    await waitFor(() => readInterfaceUrl(dataDir) === '', 30000, () => 'the new launcher did not end');
  } finally {
    if (child.exitCode === null) child.kill('SIGTERM');
  }

  // The older installer refuses to go silently over the newer version.
  assert.throws(() => wine([oldInstaller, '/S'], { timeout: 120000 }), (e) => e.status === 3);
  assert.equal(regValues(LAUNCHER_KEY)?.DisplayVersion, newVersion);
  assert.equal(fileVersion(join(installDir, 'kestrune-launcher.exe')), `${newVersion}.0`);

  // 4. A silent uninstallation (the uninstaller finishes from a copy of itself: wait for it).
  wine([join(installDir, 'uninstall.exe'), '/S'], { timeout: 120000 });
  const uninstalled = () => !existsSync(join(installDir, 'uninstall.exe')) && regValues(LAUNCHER_KEY) === null;
  await waitFor(uninstalled, 60000, () => 'the uninstaller did not finish');
  for (const file of programFiles) assert.ok(!existsSync(join(installDir, file)), `${file} is left`);
  assert.ok(!existsSync(startMenuLink), 'the Start-menu shortcut is left');
  assert.ok(!existsSync(desktopLink), 'the desktop shortcut is left');
  // The player's data and the game stay.
  assert.ok(existsSync(join(dataDir, 'config.json')));
  assert.ok(existsSync(join(dataDir, 'logs', 'launcher.log')));
  assert.equal(readFileSync(join(gameDir, 'player-file.txt'), 'utf8'), 'the game stays');
  assert.equal(regValues(GAME_KEY)?.InstallLocation, GAME_DIR);

  // 5. With the box for the player's data ticked (/REMOVEDATA), the uninstaller removes the
  // per-user folder of the user running it; still never the game.
  const newInstaller = join(newRelease, '..', `Kestrune-Launcher-${newVersion}-installer.exe`);
  wine([newInstaller, '/S'], { timeout: 120000 });
  assert.ok(existsSync(join(installDir, 'uninstall.exe')), 'the reinstallation failed');
  wine([join(installDir, 'uninstall.exe'), '/S', '/REMOVEDATA'], { timeout: 120000 });
  await waitFor(uninstalled, 60000, () => 'the second uninstaller did not finish');
  assert.ok(!existsSync(dataDir), 'the per-user folder is left');
  assert.equal(readFileSync(join(gameDir, 'player-file.txt'), 'utf8'), 'the game stays');
});
