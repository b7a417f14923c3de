// The interface end to end: the built launcher in browser mode against the demo backend, driven in
// Debian's chromium. Every test starts its own launcher in a working directory of its own.
//
// Operations the launcher does not offer yet (it answers 404 "unknown operation") are found once
// per run; the tests that need them are skipped with the reason, and run as soon as they exist.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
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
  startSlowRelay,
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
];

let backend;
let browser;
const offered = new Set();
let dialogAnswerRoute = false;

function needs(...ops) {
  const missing = ops.filter((op) => !offered.has(op));
  return missing.length ? `the launcher does not offer ${missing.join(', ')} yet` : false;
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

describe('update and play panel', () => {
  it('check, start, pause and resume with live progress, then completion and the play button', async () => {
    const { config } = gameFolderConfig();
    const relay = await startSlowRelay(backend.env.KESTRUNE_PATCH_FILES_URL, 600 * 1024);
    const { page, close } = await openLauncher(browser, backend, {
      config,
      env: { KESTRUNE_PATCH_FILES_URL: relay.url },
    });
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
      assert.ok(paused < 100, `paused at ${paused}%`);
      await screenshot(page, 'main-paused');

      await primary(page).click();
      await waitFor(async () => (await primary(page).textContent()) === 'Pause Update', 10000, panel);
      await waitFor(async () => (await status(page).textContent()) === 'Game is up to date.', 60000, panel);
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
      await relay.stop();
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
      await screenshot(page, 'settings-overlay');
      // Escape closes the settings and the focus returns to the header's button.
      await page.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached' });
      const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
      await waitFor(async () => (await focused()) === 'Settings', 3000, async () => `focus on ${await focused()}`);
      assert.match(await status(page).textContent(), / files ready - /);
    } finally {
      await close();
    }
  });

  it('game-running dialog with a real stand-in client', { skip: needs('CheckGameProcessRunning', 'KillGameProcess') }, async () => {
    const { config } = gameFolderConfig();
    // A process whose program file is named like the game client.
    const binDir = mkdtempSync(join(tmpdir(), 'kestrune-client-'));
    const client = join(binDir, 'NostaleClientX.exe');
    copyFileSync('/bin/sleep', client);
    const child = spawn(client, ['300'], { stdio: 'ignore' });
    const { page, close } = await openLauncher(browser, backend, { config });
    try {
      await signIn(page, 'demo');
      await folderInfoUntilOffered(page, config.game_folder);
      await waitFor(async () => (await primary(page).textContent()) === 'Start Update', 20000);
      await primary(page).click();
      const dialog = page.getByRole('alertdialog', { name: 'Game Client Running' });
      await dialog.waitFor();
      await dialog.getByText('(NostaleClientX.exe)').waitFor();
      await screenshot(page, 'game-running-dialog');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await primary(page).textContent(), 'Start Update');
      await primary(page).click();
      await dialog.getByRole('button', { name: 'Close Game & Update' }).click();
      await waitFor(() => child.exitCode !== null || child.signalCode !== null, 10000, () => 'client still runs');
      await waitFor(async () => /^(Pause Update|Launch Game)$/.test(await primary(page).textContent()), 20000);
    } finally {
      child.kill('SIGKILL');
      await close();
      rmSync(binDir, { recursive: true, force: true });
    }
  });
});

describe('game folder and settings', () => {
  it('folder choice by keyboard: type the path, Enter', { skip: needs('GetGameFolderInfo', 'UpdateGameFolder') }, async () => {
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

  it('settings: logging switch, configuration tool, close processes', {
    skip: needs('GetGameFolderInfo', 'GetDebugEnabled', 'SetDebugEnabled', 'OpenNostaleConfig', 'KillGameProcess'),
  }, async () => {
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

      await settings.getByRole('button', { name: 'Open NosTale Config' }).click();
      await settings.getByRole('alert').waitFor(); // no tool in an empty folder: the launcher's text
      assert.match(await settings.getByRole('alert').textContent(), /NtConfig\.exe/);

      await settings.getByRole('button', { name: 'Close Game Processes' }).click();
      await settings.getByText('All game processes have been closed.').waitFor({ timeout: 10000 });
    } finally {
      await close();
    }
  });

  it('news: arrows wrap around both ways', { skip: needs('FetchNews') }, async () => {
    const { page, close } = await openLauncher(browser, backend, { config: null });
    try {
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

  it('a question the launcher asks is answered from the page', { skip: dialogAnswerRoute ? false : 'the shell has no /shell/dialog-answer yet' }, async () => {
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
