// The interface end to end: the built launcher in browser mode against the demo backend, driven in
// Debian's chromium. Every test starts its own launcher in a working directory of its own.
//
// Operations the launcher does not offer yet (it answers 404 "unknown operation") are found once
// per run; the tests that need them are skipped with the reason, and run as soon as they exist.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  hasOperation,
  hasShellRoute,
  openBrowser,
  openLauncher,
  screenshot,
  signIn,
  startDemoBackend,
  waitFor,
} from './demo.mjs';

const OPTIONAL = [
  'GetGameFolderInfo',
  'OpenGameFolderDialog',
  'UpdateGameFolder',
  'UpdateGameFolderQuick',
  'GetDebugEnabled',
  'SetDebugEnabled',
  'OpenLogFile',
  'OpenNostaleConfig',
  'FetchNews',
  'StartGame',
  'CheckGameProcessRunning',
  'KillGameProcess',
  'SetDownloadSpeedLimit',
];

let backend;
let browser;
const offered = new Set();
let dialogAnswerRoute = false;

// Skips the running test when the launcher lacks an operation. It is asked inside the test: what
// the launcher offers is known only once the suite's `before` has run, after every test has been
// declared.
function needs(t, ...ops) {
  const missing = ops.filter((op) => !offered.has(op));
  if (missing.length) t.skip(`the launcher does not offer ${missing.join(', ')} yet`);
  return missing.length > 0;
}

before(async () => {
  backend = await startDemoBackend();
  browser = await openBrowser();
  // One launcher answers which operations exist. Each is asked with arguments no operation takes,
  // so an existing one refuses them (400) without doing anything.
  const { launcher, close } = await openLauncher(browser, backend, { config: null });
  for (const op of OPTIONAL) {
    if (await hasOperation(launcher, op, ['probe', 1, 2, 3, 4, 5])) offered.add(op);
  }
  dialogAnswerRoute = await hasShellRoute(launcher, 'dialog-answer', { id: -1, button: 'Ok' });
  await close();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
});

// A game folder of its own for a test, stored in the launcher's configuration.
function gameFolderConfig() {
  const folder = mkdtempSync(join(tmpdir(), 'kestrune-game-'));
  return { folder, config: { debug_enabled: true, game_folder: folder } };
}

// Until the launcher offers GetGameFolderInfo, the page is told the folder stored in config.json,
// exactly as that operation will answer; once the launcher answers it, its answer goes through.
async function folderInfoUntilOffered(page, folder) {
  if (offered.has('GetGameFolderInfo')) return;
  await page.route('**/bridge/GetGameFolderInfo', (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({ result: { current: folder, suggested: folder, configured: true } }),
    }),
  );
  await page.reload();
  await page.waitForFunction(() => 'kestrune' in window);
}

const status = (page) => page.locator('.status-bar__text');
const primary = (page) => page.locator('.status-bar__action');

describe('sign-in and accounts', () => {
  it('first start: login overlay; a refusal keeps the fields; a sign-in closes it', async () => {
    const { page, close } = await openLauncher(browser, backend, { config: null });
    try {
      const dialog = page.getByRole('dialog', { name: 'Login to Kestrune' });
      await dialog.waitFor();
      const login = page.getByRole('button', { name: 'Login', exact: true });
      assert.equal(await login.isDisabled(), true, 'empty fields');
      await page.getByPlaceholder('Enter your username').fill('   ');
      await page.getByPlaceholder('Enter your password').fill('   ');
      assert.equal(await login.isDisabled(), true, 'blank fields');
      // The first sign-in cannot be left but by quitting.
      assert.equal(await dialog.getByRole('button', { name: 'Cancel' }).count(), 0);
      await page.keyboard.press('Escape');
      assert.equal(await dialog.count(), 1);
      await screenshot(page, 'login-overlay');

      await signIn(page, ' demo ', 'wrong');
      await page.getByRole('alert').filter({ hasText: 'invalid username or password' }).waitFor();
      assert.equal(await page.getByPlaceholder('Enter your username').inputValue(), ' demo ');
      assert.equal(await page.getByPlaceholder('Enter your password').inputValue(), 'wrong');
      assert.ok(page.consoleErrors.some((t) => t.startsWith('Login failed')));
      await screenshot(page, 'login-error');

      await signIn(page, ' demo ');
      await dialog.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'demo', exact: true }).waitFor();
      if (offered.has('GetGameFolderInfo')) {
        await page.getByRole('dialog', { name: 'Select Game Folder' }).waitFor();
        await screenshot(page, 'folder-overlay');
      }
    } finally {
      await close();
    }
  });

  it('three accounts: add, reach the limit, switch, sign out down to the login', async () => {
    const { config } = gameFolderConfig();
    const { page, launcher, close } = await openLauncher(browser, backend, { config });
    try {
      await signIn(page, 'demo');
      const menuButton = (name) => page.locator('.account__button').filter({ hasText: name });
      const login = page.getByRole('dialog', { name: 'Login to Kestrune' });
      // "Add Account" can be left again, by Cancel or Escape, with the screen as it was.
      for (const leave of [() => login.getByRole('button', { name: 'Cancel' }).click(), () => page.keyboard.press('Escape')]) {
        await menuButton('demo').click();
        await page.getByRole('button', { name: 'Add Account' }).click();
        await login.waitFor();
        await page.getByPlaceholder('Enter your username').fill('half typed');
        await leave();
        await login.waitFor({ state: 'detached' });
        assert.equal(await menuButton('demo').count(), 1);
      }
      for (const name of ['demo2', 'demo3']) {
        await menuButton('demo').click();
        await page.getByRole('button', { name: 'Add Account' }).click();
        await login.waitFor();
        await signIn(page, name);
        await login.waitFor({ state: 'detached' });
      }
      // The first account stays the active one.
      await menuButton('demo').click();
      await page.getByText('Maximum accounts limit reached').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Add Account' }).count(), 0);
      assert.deepEqual(await page.locator('.account__switch').allTextContents(), ['demo2', 'demo3']);
      await screenshot(page, 'account-menu');

      // A press outside closes the menu; switching closes it too.
      await page.mouse.click(530, 330);
      await page.getByText('Maximum accounts limit reached').waitFor({ state: 'detached' });
      await menuButton('demo').click();
      await page.getByRole('button', { name: 'Switch to demo2', exact: true }).click();
      await menuButton('demo2').waitFor();
      assert.equal(await page.locator('#account-menu').count(), 0);

      // Signing out another account leaves the menu open and the active one active.
      await menuButton('demo2').click();
      await page.getByRole('button', { name: 'Logout demo3' }).click();
      await page.getByRole('button', { name: 'Switch to demo3' }).waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Add Account' }).waitFor();
      assert.equal(await page.locator('#account-menu').count(), 1);
      assert.equal(await menuButton('demo2').count(), 1);

      // Signing out the active one makes the first remaining account active.
      await page.getByRole('button', { name: 'Logout demo2', exact: true }).click();
      await menuButton('demo').waitFor();
      await menuButton('demo').click();
      await page.getByRole('button', { name: 'Logout demo', exact: true }).click();
      await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor();
      assert.equal(await page.locator('.account__button').count(), 0);
      // Within one poll the folder counts as unknown again.
      await waitFor(async () => (await status(page).textContent()) === 'Select your game folder to begin.', 7000);
      const stored = JSON.parse(readFileSync(join(launcher.dir, 'config.json'), 'utf8'));
      assert.deepEqual(stored.accounts, []);
    } finally {
      await close();
    }
  });

  it('keyboard only: sign in with Tab, typing and Enter', async () => {
    const { page, close } = await openLauncher(browser, backend, { config: null });
    try {
      await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor();
      // The overlay puts the focus on its first field and keeps it inside.
      await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute('name') === 'username'), 5000);
      await page.keyboard.type('demo');
      await page.keyboard.press('Tab');
      await page.keyboard.type('wrong');
      await page.keyboard.press('Enter');
      await page.getByText('invalid username or password').waitFor();
      // After a refusal the focus is back in the password field; Tab goes round inside the card.
      const focused = () => page.evaluate(() => document.activeElement?.getAttribute('name') ?? document.activeElement?.textContent);
      await waitFor(async () => (await focused()) === 'password', 5000);
      const round = [];
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Tab');
        round.push(await focused());
      }
      assert.deepEqual(round, ['Login', 'Quit Launcher', 'username', 'password']);
      await page.keyboard.press('Control+A');
      await page.keyboard.type('demo');
      await page.keyboard.press('Enter');
      await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor({ state: 'detached' });
      const underInert = await page.evaluate(() => !!document.activeElement?.closest('[inert]'));
      assert.equal(underInert, false, 'the focus is not left under an inert layer');
    } finally {
      await close();
    }
  });
});

describe('start-up failure', () => {
  it('a corrupt config.json: the launcher\'s reason in place of the login; the file is kept', async () => {
    const broken = '{"debug_enabled": tru';
    const { page, launcher, close } = await openLauncher(browser, backend, { config: broken });
    try {
      const box = page.getByRole('alertdialog', { name: 'Launcher Could Not Start' });
      await box.waitFor();
      const reason = await page.evaluate(() => window.kestrune.call('GetStartupError'));
      assert.match(reason, /^Failed to load config: failed to parse config file: /);
      assert.equal(await box.getByRole('alert').textContent(), reason);
      // Several polls later it is still the only layer: no login over it, nothing under it reachable.
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await page.getByRole('dialog', { name: 'Login to Kestrune' }).count(), 0);
      assert.equal(await page.locator('.screen__main').getAttribute('inert'), '');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Quit Launcher');
      await screenshot(page, 'startup-error');
      assert.equal(readFileSync(join(launcher.dir, 'config.json'), 'utf8'), broken);
      await box.getByRole('button', { name: 'Quit Launcher' }).click();
      const exit = await Promise.race([launcher.exited, new Promise((r) => setTimeout(() => r('running'), 10000))]);
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.equal(readFileSync(join(launcher.dir, 'config.json'), 'utf8'), broken);
    } finally {
      await close();
    }
  });
});

describe('update and play panel', () => {
  it('check, start, pause and resume with live progress, then completion and the play button', async () => {
    const { config } = gameFolderConfig();
    // A backend of its own that sends the game files at 1 MiB/s (the demo's game takes about ten
    // seconds), so that the pause lands in the middle of the run.
    const paced = await startDemoBackend(['--rate', '1M']);
    const { page, close } = await openLauncher(browser, paced, { config });
    try {
      await signIn(page, 'demo');
      await folderInfoUntilOffered(page, config.game_folder);
      await waitFor(async () => / files ready - .* download$/.test(await status(page).textContent()), 20000, () =>
        'no update information',
      );
      assert.equal(await primary(page).textContent(), 'Start Update');
      assert.match(await page.locator('.status-bar__details span').first().textContent(), /^\d+ files pending • [\d.]+ MB$/);
      await screenshot(page, 'main-updates-found');

      if (offered.has('CheckGameProcessRunning')) {
        await primary(page).click();
      } else {
        // The button first asks whether a game client runs; until the launcher can answer that,
        // the update is started the way the button would start it next.
        await page.evaluate(() => window.kestrune.call('StartUpdate'));
      }
      await waitFor(async () => /^File \d+\/\d+ • /.test(await page.locator('.status-bar__details span').first().textContent()), 15000);
      assert.equal(await status(page).textContent(), 'Updating game files...');
      assert.equal(await primary(page).textContent(), 'Pause Update');
      const bar = page.getByRole('progressbar', { name: 'Update progress' });
      const first = Number(await bar.getAttribute('aria-valuenow'));
      await waitFor(async () => Number(await bar.getAttribute('aria-valuenow')) > first, 10000, () => 'no progress');
      assert.match(await page.locator('.status-bar__details span').nth(1).textContent(), /^[\d.]+ [KM]B \/ [\d.]+ MB • /);
      await screenshot(page, 'main-downloading');

      await primary(page).click();
      const panel = async () =>
        `${await status(page).textContent()} / ${await primary(page).textContent()} / ${page.consoleErrors.join('; ')}`;
      await waitFor(async () => (await primary(page).textContent()) === 'Resume Update', 30000, panel);
      assert.equal(await status(page).textContent(), 'Update paused. Resume to continue downloading.');
      const paused = Number(await bar.getAttribute('aria-valuenow'));
      assert.ok(paused > first && paused < 100, `paused at ${paused}% after ${first}%`);
      await screenshot(page, 'main-paused');
      // Paused means stopped: nothing moves for a while, and no speed or time left is claimed.
      const right = page.locator('.status-bar__details span').nth(1);
      assert.match(await right.textContent(), /^[\d.]+ [KM]B \/ [\d.]+ MB • Paused$/);
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(Number(await bar.getAttribute('aria-valuenow')), paused);
      assert.equal(await status(page).textContent(), 'Update paused. Resume to continue downloading.');

      await primary(page).click();
      await waitFor(async () => (await primary(page).textContent()) === 'Pause Update', 10000, panel);
      await waitFor(async () => Number(await bar.getAttribute('aria-valuenow')) > paused, 15000, () => 'no progress after resume');
      // From here to the end of the run the panel is sampled: the bar never moves backwards, the
      // completion stays readable for seconds, and no figure of the check before the run shows
      // beside "Ready".
      const samples = [];
      let completeShot = false;
      await waitFor(
        async () => {
          const [text, percent, left, rightText] = await page.evaluate(() => [
            document.querySelector('.status-bar__text').textContent,
            Number(document.querySelector('[role=progressbar][aria-label="Update progress"]').getAttribute('aria-valuenow')),
            ...[...document.querySelectorAll('.status-bar__details span')].map((e) => e.textContent),
          ]);
          samples.push({ at: Date.now(), text, percent, left, right: rightText });
          if (!completeShot && text === 'Update complete. You are ready to launch.') {
            completeShot = true;
            await screenshot(page, 'main-update-complete');
          }
          return text === 'Game is up to date.';
        },
        60000,
        panel,
      );
      const percents = samples.map((x) => x.percent);
      assert.deepEqual(percents, [...percents].sort((a, b) => a - b), `the bar moved backwards: ${percents.join(' ')}`);
      assert.equal(percents.at(-1), 100);
      const complete = samples.filter((x) => x.text === 'Update complete. You are ready to launch.');
      assert.ok(complete.length > 0 && complete.at(-1).at - complete[0].at >= 3000, 'the completion was not on show for 3 s');
      assert.deepEqual(samples.filter((x) => x.right === 'Ready' && / files pending/.test(x.left)), []);
      assert.equal(await primary(page).textContent(), 'Launch Game');
      assert.equal(await primary(page).isEnabled(), true);
      assert.equal(await page.locator('.status-bar__details span').first().textContent(), 'No pending downloads');
      await screenshot(page, 'main-up-to-date');
      assert.deepEqual(
        page.consoleErrors.filter((t) => /Failed to check for updates|Primary action failed/.test(t)),
        [],
      );
    } finally {
      await close();
      await paced.stop();
    }
  });

  it('a failed run says which file failed and why, and "Start Update" tries again', async () => {
    const { config } = gameFolderConfig();
    // A backend of its own, slow enough to be stopped in the middle of the run.
    const paced = await startDemoBackend(['--rate', '256K']);
    const { page, close } = await openLauncher(browser, paced, { config });
    try {
      await signIn(page, 'demo');
      await waitFor(async () => (await primary(page).textContent()) === 'Start Update', 20000);
      await primary(page).click();
      const left = page.locator('.status-bar__details span').first();
      await waitFor(async () => /^File \d+\/\d+ • /.test(await left.textContent()), 15000);
      // The servers go away: the file in progress fails all its attempts (about 7 s of retries).
      await paced.stop();
      const alert = page.locator('.error-box--status');
      await alert.waitFor({ timeout: 30000 });
      // A plain sentence first, the launcher's own text whole beneath it.
      const plain = alert.locator('.error-box__plain');
      const raw = alert.locator('.error-box__raw');
      assert.equal(await plain.textContent(), 'The launcher could not reach the server. Check your internet connection and try again.');
      assert.match(await raw.textContent(), /^Download failed for [^:]+: failed to download file: /);
      assert.equal(await raw.evaluate((e) => getComputedStyle(e).userSelect), 'text');
      assert.equal(await status(page).textContent(), 'An error occurred. See details below.');
      // The run's figures are gone, the bar with them.
      assert.doesNotMatch(await left.textContent(), /^File /);
      assert.equal(await page.locator('.status-bar__details span').nth(1).textContent(), '');
      assert.equal(await page.getByRole('progressbar', { name: 'Update progress' }).getAttribute('aria-valuenow'), '0');
      await screenshot(page, 'main-update-failed');
      // Pressed again, the button starts over: the launcher checks again, and says why it cannot.
      // (The check after the failed run ends first: the servers are gone, so it fails at once.)
      await waitFor(async () => (await primary(page).textContent()) === 'Start Update', 15000, async () => primary(page).textContent());
      assert.equal(await primary(page).isEnabled(), true);
      const before = await alert.textContent();
      await primary(page).click();
      await waitFor(async () => (await alert.count()) > 0 && (await alert.textContent()) !== before, 30000, () => 'no second attempt');
      assert.doesNotMatch(await raw.textContent(), /^Download failed for /);
      assert.equal(await plain.textContent(), 'The launcher could not reach the server. Check your internet connection and try again.');
      assert.equal(await primary(page).isEnabled(), true);
    } finally {
      await close();
      await paced.stop();
    }
  });

  it('repair from the settings checks every file and reports in the panel', async () => {
    const { config } = gameFolderConfig();
    const { page, close } = await openLauncher(browser, backend, { config });
    try {
      await signIn(page, 'demo');
      await folderInfoUntilOffered(page, config.game_folder);
      await waitFor(async () => / files ready - /.test(await status(page).textContent()), 20000);
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      const settings = page.getByRole('dialog', { name: 'Settings' });
      await settings.waitFor();
      assert.equal(await settings.getByRole('textbox', { name: 'Game Folder' }).inputValue(), config.game_folder);
      await settings.getByRole('button', { name: 'Repair Installation' }).click();
      await settings.getByText('Integrity check completed successfully.').waitFor({ timeout: 20000 });
      // An empty folder: every file of the game is to be downloaded.
      const found = await settings.locator('.message-box__line').textContent();
      const files = Number(/^(\d+) files need to be downloaded again$/.exec(found)?.[1]);
      assert.ok(files > 1, found);
      await screenshot(page, 'settings-overlay');
      // Escape closes the settings, and the focus goes to the step that follows: "Start Update".
      await page.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached' });
      const focused = () => page.evaluate(() => document.activeElement?.textContent);
      await waitFor(async () => (await focused()) === 'Start Update', 3000, async () => `focus on ${await focused()}`);
      assert.match(await status(page).textContent(), new RegExp(`^${files} files ready - `));
    } finally {
      await close();
    }
  });

  it('running clients in the status bar, and the game-running dialog, with real stand-in clients', async (t) => {
    if (needs(t, 'CheckGameProcessRunning', 'KillGameProcess')) return;
    const { config } = gameFolderConfig();
    // Processes whose program file is named like the game client.
    const binDir = mkdtempSync(join(tmpdir(), 'kestrune-client-'));
    const client = join(binDir, 'NostaleClientX.exe');
    copyFileSync('/bin/sleep', client);
    const children = [spawn(client, ['300'], { stdio: 'ignore' })];
    const { page, close } = await openLauncher(browser, backend, { config });
    try {
      await signIn(page, 'demo');
      await folderInfoUntilOffered(page, config.game_folder);
      await waitFor(async () => (await primary(page).textContent()) === 'Start Update', 20000);
      // The launcher's own process check, refreshed while the page shows, beside the status.
      const running = page.locator('.status-bar__game');
      await waitFor(async () => (await running.count()) > 0 && (await running.textContent()) === 'Game running', 10000);
      children.push(spawn(client, ['300'], { stdio: 'ignore' }));
      await waitFor(async () => (await running.textContent()) === 'Game running (2 clients)', 10000, async () => running.textContent());
      assert.match(await status(page).textContent(), / files ready - /);
      await screenshot(page, 'main-game-running');
      await primary(page).click();
      const dialog = page.getByRole('alertdialog', { name: 'Game Client Running' });
      await dialog.waitFor();
      await dialog.getByText('(NostaleClientX.exe)').waitFor();
      await screenshot(page, 'game-running-dialog');
      // Two buttons of one width and one type.
      const looks = await dialog.locator('.button-row button').evaluateAll((buttons) =>
        buttons.map((b) => {
          const style = getComputedStyle(b);
          return { width: Math.round(b.getBoundingClientRect().width), size: style.fontSize, transform: style.textTransform, height: b.getBoundingClientRect().height };
        }),
      );
      assert.equal(looks.length, 2);
      assert.deepEqual(looks[0], looks[1]);
      // Cancel and Escape both leave the panel as it was.
      for (const leave of [() => dialog.getByRole('button', { name: 'Cancel' }).click(), () => page.keyboard.press('Escape')]) {
        await leave();
        await dialog.waitFor({ state: 'detached' });
        assert.equal(await primary(page).textContent(), 'Start Update');
        await primary(page).click();
        await dialog.waitFor();
      }
      await dialog.getByRole('button', { name: 'Close Game & Update' }).click();
      for (const child of children) {
        await waitFor(() => child.exitCode !== null || child.signalCode !== null, 10000, () => 'client still runs');
      }
      await waitFor(async () => /^(Pause Update|Launch Game)$/.test(await primary(page).textContent()), 20000);
      await running.waitFor({ state: 'detached', timeout: 10000 });
    } finally {
      for (const child of children) child.kill('SIGKILL');
      await close();
      rmSync(binDir, { recursive: true, force: true });
    }
  });
});

describe('game folder and settings', () => {
  it('folder choice by keyboard: type the path, Enter', async (t) => {
    if (needs(t, 'GetGameFolderInfo', 'UpdateGameFolder')) return;
    const folder = mkdtempSync(join(tmpdir(), 'kestrune-game-'));
    const { page, close } = await openLauncher(browser, backend, { config: null });
    try {
      await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor();
      await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute('name') === 'username'), 5000);
      await page.keyboard.type('demo');
      await page.keyboard.press('Tab');
      await page.keyboard.type('demo');
      await page.keyboard.press('Enter');
      const overlay = page.getByRole('dialog', { name: 'Select Game Folder' });
      await overlay.waitFor();
      await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'Game Folder'), 5000);
      await page.keyboard.press('Control+A');
      await page.keyboard.type(folder);
      await page.keyboard.press('Enter');
      await overlay.waitFor({ state: 'detached', timeout: 30000 });
      await waitFor(async () => / files ready - /.test(await status(page).textContent()), 20000);
    } finally {
      await close();
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it('settings: logging switch, configuration tool, close processes', async (t) => {
    if (needs(t, 'GetGameFolderInfo', 'GetDebugEnabled', 'SetDebugEnabled', 'OpenNostaleConfig', 'KillGameProcess')) return;
    const { config, folder } = gameFolderConfig();
    config.debug_enabled = false;
    // A stand-in configuration tool that leaves a mark when it runs.
    mkdirSync(folder, { recursive: true });
    const { page, launcher, close } = await openLauncher(browser, backend, { config });
    try {
      await signIn(page, 'demo');
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      const settings = page.getByRole('dialog', { name: 'Settings' });
      const box = settings.getByRole('checkbox', { name: 'Enable Logging' });
      assert.equal(await box.isChecked(), false);
      await settings.getByText('Enable Logging').click();
      await waitFor(() => box.isChecked(), 5000);
      assert.equal(JSON.parse(readFileSync(join(launcher.dir, 'config.json'), 'utf8')).debug_enabled, true);

      // No tool in an empty folder: the launcher's text, right under the button, which stays put.
      const config = settings.getByRole('button', { name: 'Open NosTale Config' });
      const before = await config.boundingBox();
      await config.click();
      const alert = settings.getByRole('alert');
      await alert.waitFor();
      assert.match(await alert.textContent(), /NtConfig\.exe/);
      assert.deepEqual(await config.boundingBox(), before);
      const under = await alert.boundingBox();
      assert.ok(under.y > before.y + before.height && under.y < before.y + before.height + 16, JSON.stringify({ before, under }));

      await settings.getByRole('button', { name: 'Close Game Processes' }).click();
      await settings.getByText('All game processes have been closed.').waitFor({ timeout: 10000 });
    } finally {
      await close();
    }
  });

  it('settings: a download speed limit is stored and kept when the settings open again', async (t) => {
    if (needs(t, 'GetGameFolderInfo', 'SetDownloadSpeedLimit')) return;
    const { config } = gameFolderConfig();
    const { page, launcher, close } = await openLauncher(browser, backend, { config });
    const stored = () => JSON.parse(readFileSync(join(launcher.dir, 'config.json'), 'utf8')).download_speed_limit;
    try {
      await signIn(page, 'demo');
      const open = async () => {
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        return page.getByRole('dialog', { name: 'Settings' });
      };
      let settings = await open();
      const field = () => settings.getByRole('textbox', { name: /Download speed limit/ });
      assert.equal(await field().inputValue(), '');
      assert.equal(await field().getAttribute('placeholder'), 'Off');
      await field().fill('nope');
      await settings.getByRole('button', { name: 'Apply' }).click();
      await settings.getByRole('alert').waitFor();
      assert.equal(stored(), undefined);

      await field().fill('2,5');
      await field().press('Enter');
      await settings.getByText('2.5 MB/s').waitFor({ timeout: 5000 });
      assert.equal(await settings.getByRole('alert').count(), 0);
      assert.equal(stored(), 2621440);
      await settings.getByRole('button', { name: 'Close settings' }).click();

      // Kept across a reload of the page, which asks the launcher again.
      await page.reload();
      await page.waitForFunction(() => 'kestrune' in window);
      settings = await open();
      await waitFor(async () => (await field().inputValue()) === '2.5', 5000);
      await field().fill('');
      await settings.getByRole('button', { name: 'Apply' }).click();
      await settings.getByText('Off', { exact: true }).waitFor({ timeout: 5000 });
      assert.equal(stored(), undefined);
    } finally {
      await close();
    }
  });

  it('Tab goes through the page from top to bottom: header, news, status bar', async (t) => {
    if (needs(t, 'FetchNews')) return;
    const { config } = gameFolderConfig();
    const { page, close } = await openLauncher(browser, backend, { config });
    try {
      await signIn(page, 'demo');
      await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor({ state: 'detached' });
      await page.locator('.news__title').waitFor();
      await waitFor(async () => (await primary(page).textContent()) === 'Start Update', 20000);
      await page.evaluate(() => document.activeElement?.blur());
      const order = [];
      for (let i = 0; i < 11; i++) {
        await page.keyboard.press('Tab');
        order.push(
          await page.evaluate(() => {
            const el = document.activeElement;
            return el?.getAttribute('aria-label') ?? (el?.classList.contains('news__title-box') ? 'news article' : el?.textContent);
          }),
        );
      }
      // No Minimize in a browser tab.
      assert.deepEqual(order, [
        'Website',
        'Discord',
        'Wiki',
        'Shop',
        'demo',
        'Settings',
        'Close',
        'Previous news',
        'Next news',
        'news article',
        'Start Update',
      ]);
    } finally {
      await close();
    }
  });

  it('news: arrows wrap around both ways', async (t) => {
    if (needs(t, 'FetchNews')) return;
    // Signed in with a folder, so that no overlay lies over the news panel.
    const { config } = gameFolderConfig();
    const { page, close } = await openLauncher(browser, backend, { config });
    try {
      await signIn(page, 'demo');
      await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor({ state: 'detached' });
      const title = page.locator('.news__title');
      await title.waitFor();
      const seen = [await title.textContent()];
      const next = page.getByRole('button', { name: 'Next news' });
      const count = await page.evaluate(async () => (await window.kestrune.call('FetchNews')).length);
      assert.ok(count > 1, 'the demo backend has several articles');
      for (let i = 1; i < count; i++) {
        await next.click();
        seen.push(await title.textContent());
      }
      assert.equal(new Set(seen).size, seen.length);
      await next.click();
      assert.equal(await title.textContent(), seen[0], 'next on the last shows the first');
      await page.getByRole('button', { name: 'Previous news' }).click();
      assert.equal(await title.textContent(), seen.at(-1), 'previous on the first shows the last');
      await screenshot(page, 'main-news');
    } finally {
      await close();
    }
  });
});

describe('launcher dialogs drawn by the page', () => {
  it('a question is drawn over everything, answered by keyboard, and the answer goes to the shell', async () => {
    const { page, launcher, close } = await openLauncher(browser, backend, { config: null });
    try {
      await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor();
      const answers = [];
      await page.route('**/shell/dialog-answer', async (route) => {
        answers.push(JSON.parse(route.request().postData()));
        if (dialogAnswerRoute) await route.continue();
        else await route.fulfill({ status: 200, contentType: 'application/json', body: '{"result":null}' });
      });
      const question = { id: 41, kind: 'question', title: 'Launcher Update', message: 'Version 1.2.0 is ready.\nInstall it now?' };
      await waitFor(async () => {
        await launcher.emit('shell:dialog', question);
        return (await page.getByRole('alertdialog', { name: 'Launcher Update' }).count()) > 0;
      }, 10000);
      const box = page.getByRole('alertdialog', { name: 'Launcher Update' });
      await box.getByText('Install it now?').waitFor();
      await screenshot(page, 'launcher-question');
      // The layers below cannot be reached while it shows.
      assert.equal(await page.locator('.overlay--login').getAttribute('inert'), '');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Yes');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter'); // "No"
      await box.waitFor({ state: 'detached' });
      await launcher.emit('shell:dialog', { id: 42, kind: 'error', title: 'Update failed', message: 'checksum mismatch' });
      const error = page.getByRole('alertdialog', { name: 'Update failed' });
      await error.waitFor();
      await error.getByRole('button', { name: 'OK' }).click();
      await waitFor(() => answers.length === 2, 5000);
      assert.deepEqual(answers, [
        { id: 41, button: 'No' },
        { id: 42, button: 'Ok' },
      ]);
      // The login overlay has the focus again.
      await waitFor(() => page.evaluate(() => !!document.activeElement?.closest('.overlay--login')), 5000);
    } finally {
      await close();
    }
  });

  it('a question the launcher asks is answered from the page', async (t) => {
    if (!dialogAnswerRoute) return t.skip('the shell has no /shell/dialog-answer yet');
    const { page, launcher, close } = await openLauncher(browser, backend, { config: null });
    try {
      await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor();
      const asked = launcher.dialog({ kind: 'question', title: 'Launcher Update', text: 'Install it now?' });
      const box = page.getByRole('alertdialog', { name: 'Launcher Update' });
      await box.getByRole('button', { name: 'Yes' }).click();
      const answer = await asked;
      assert.deepEqual(answer, { result: 'Yes' });
    } finally {
      await close();
    }
  });
});

// The launcher's own update prompt, asked by the native side about three seconds after start-up
// when the backend announces a newer version, drawn by the page, and answered through the shell.
describe('launcher update prompt in browser mode', () => {
  let offering;
  before(async () => {
    offering = await startDemoBackend(['--latest-version', '1.2.0']);
  });
  after(async () => {
    await offering?.stop();
  });

  const logOf = (launcher) => {
    try {
      return readFileSync(join(launcher.dir, 'logs', 'launcher.log'), 'utf8');
    } catch {
      return '';
    }
  };

  async function prompt(page) {
    const box = page.getByRole('alertdialog', { name: 'Update Available' });
    await box.waitFor({ timeout: 30000 });
    await box.getByText('New: 1.2.0').waitFor();
    return box;
  }

  it('opened late, the page still gets the prompt; No keeps the launcher running and is logged', async () => {
    // The player opens the address only after the launcher has asked.
    const beforePage = async (launcher) => {
      await waitFor(() => logOf(launcher).includes('Update downloaded successfully'), 30000, () => logOf(launcher));
      await new Promise((r) => setTimeout(r, 2000));
    };
    const { page, launcher, close } = await openLauncher(browser, offering, { config: { debug_enabled: true }, beforePage });
    try {
      const box = await prompt(page);
      assert.doesNotMatch(logOf(launcher), /Failed to show update dialog/);
      await screenshot(page, 'launcher-update-prompt');
      await box.getByRole('button', { name: 'No' }).click();
      await box.waitFor({ state: 'detached' });
      await waitFor(() => logOf(launcher).includes('User postponed update installation'), 10000, () => logOf(launcher));
      assert.match(logOf(launcher), /User dialog response: 'No'/);
      // Past the moment an accepted update would have quit, the launcher still runs and answers.
      await new Promise((r) => setTimeout(r, 2000));
      assert.equal(launcher.child.exitCode, null);
      assert.equal(await page.evaluate(() => window.kestrune.call('HasAccounts')), false);
      assert.equal(existsSync(offering.env.KESTRUNE_DEMO_INSTALLER_LOG), false, 'no installer ran');
      await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor();
    } finally {
      await close();
    }
  });

  it('Yes starts the installer and the launcher quits', async () => {
    const { page, launcher, close } = await openLauncher(browser, offering, { config: { debug_enabled: true } });
    try {
      const box = await prompt(page);
      await box.getByRole('button', { name: 'Yes' }).click();
      const exit = await Promise.race([launcher.exited, new Promise((r) => setTimeout(() => r('running'), 15000))]);
      assert.deepEqual(exit, { code: 0, signal: null }, logOf(launcher));
      assert.match(logOf(launcher), /User accepted update installation/);
      assert.match(logOf(launcher), /Exiting application for update installation/);
      await waitFor(() => existsSync(offering.env.KESTRUNE_DEMO_INSTALLER_LOG), 10000, () => 'the installer did not run');
      assert.notEqual(readFileSync(offering.env.KESTRUNE_DEMO_INSTALLER_LOG, 'utf8').trim(), '');
    } finally {
      await close();
    }
  });
});
