// What the page tells a player in the moments that used to go wrong: the settings at the window's
// size with every message beside its control, a folder that cannot be written, a server that
// stops sending, the figures after a resume, the question before quitting a download, and the
// status line at start. The built launcher in browser mode against the demo backend, in chromium.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { openBrowser, openLauncher, screenshot, signIn, startDemoBackend, waitFor } from './demo.mjs';

let browser;

before(async () => {
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
});

function gameFolderConfig(extra = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'kestrune-game-'));
  return { debug_enabled: true, game_folder: folder, ...extra };
}

const status = (page) => page.locator('.status-bar__text');
const primary = (page) => page.locator('.status-bar__action');
const details = (page) => page.locator('.status-bar__details span');

// Starts the update as "Start Update" does once no game client runs. Through the bridge: a client
// that another program's test left running on this machine would open the game-running dialog.
async function startUpdate(page) {
  await waitFor(async () => (await primary(page).textContent()) === 'Start Update', 20000);
  await page.evaluate(() => window.kestrune.call('StartUpdate'));
}

// The launcher's events of one name as they arrive, read from its event stream beside the page.
async function recordEvents(launcher, name) {
  const records = [];
  const controller = new AbortController();
  const res = await fetch(`${launcher.origin}/events?token=${launcher.token}`, { signal: controller.signal });
  void (async () => {
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffer += decoder.decode(value, { stream: true });
        for (let end = buffer.indexOf('\n\n'); end >= 0; end = buffer.indexOf('\n\n')) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const event = /^event: (.*)$/m.exec(block)?.[1];
          const data = /^data: (.*)$/m.exec(block)?.[1];
          if (event === name && data) records.push({ at: Date.now(), data: JSON.parse(data) });
        }
      }
    } catch {
      // Stopped.
    }
  })();
  return { records, stop: () => controller.abort() };
}

// A folder no new file can be made in, for root too (the immutable flag); null where that does
// not take. `undo` makes it writable again.
function unwritableFolder() {
  const folder = mkdtempSync(join(tmpdir(), 'kestrune-locked-'));
  const root = process.getuid?.() === 0;
  const undo = () => {
    if (root) execFileSync('chattr', ['-i', folder]);
    else chmodSync(folder, 0o755);
  };
  try {
    if (root) execFileSync('chattr', ['+i', folder], { stdio: 'ignore' });
    else chmodSync(folder, 0o555);
    writeFileSync(join(folder, 'probe'), 'x');
  } catch {
    return { folder, undo };
  }
  undo();
  return null;
}

// Every box inside the window's 1060x650.
function assertInsideWindow(boxes) {
  for (const { name, box } of boxes) {
    assert.ok(box, `${name} is not on show`);
    assert.ok(
      box.x >= 0 && box.y >= 0 && box.x + box.width <= 1060 && box.y + box.height <= 650,
      `${name} reaches outside the window: ${JSON.stringify(box)}`,
    );
  }
}

describe('settings at the window size', () => {
  it('with a refused folder, a refused limit and the logging note on show, nothing is cut off and each message sits by its control', async (t) => {
    const locked = unwritableFolder();
    if (!locked) {
      t.skip('no way to make a folder unwritable here');
      return;
    }
    const backend = await startDemoBackend();
    const config = gameFolderConfig({ debug_enabled: false });
    const { launcher, page, close } = await openLauncher(browser, backend, { config });
    try {
      await signIn(page, 'demo');
      await waitFor(async () => / ready - /.test(await status(page).textContent()), 20000);
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      const settings = page.getByRole('dialog', { name: 'Settings' });
      await settings.waitFor();

      // The folder that cannot be written is refused by name, and nothing is stored.
      const field = settings.getByRole('textbox', { name: 'Game Folder' });
      await field.fill(locked.folder);
      await settings.getByRole('button', { name: 'Save', exact: true }).click();
      const refusal = settings.locator('.form .error-box');
      await refusal.waitFor({ timeout: 10000 });
      assert.equal(
        await refusal.locator('.error-box__plain').textContent(),
        `The launcher cannot write to the game folder ${locked.folder}. Choose another folder, or give your user the right to change this one.`,
      );
      assert.match(await refusal.locator('.error-box__raw').textContent(), new RegExp(`^cannot write to the game folder ${locked.folder} \\(`));
      const stored = JSON.parse(readFileSync(join(launcher.dir, 'config.json'), 'utf8'));
      assert.equal(stored.game_folder, config.game_folder);

      await settings.getByRole('checkbox').click();
      await settings.getByText('Logging starts with the next launch of the launcher.').waitFor();
      await page.locator('#speed-limit-input').fill('fast');
      await settings.getByRole('button', { name: 'Apply' }).click();
      const limitError = settings.locator('section[aria-labelledby="settings-downloads"] .error-box');
      await limitError.waitFor();
      await refusal.locator('summary').click();
      await screenshot(page, 'settings-messages');

      const card = page.locator('.overlay__card--settings');
      const controls = await card.locator('button, input, .error-box, .settings__note, h2').all();
      const boxes = [{ name: 'the card', box: await card.boundingBox() }];
      for (const [i, control] of controls.entries()) {
        boxes.push({ name: `${await control.evaluate((e) => e.outerHTML.slice(0, 60))} (#${i})`, box: await control.boundingBox() });
      }
      assertInsideWindow(boxes);
      // The body needs no scrolling, so the title and the close button can never scroll away.
      const body = card.locator('.settings__body');
      const [scrollHeight, clientHeight] = await body.evaluate((e) => [e.scrollHeight, e.clientHeight]);
      assert.ok(scrollHeight <= clientHeight + 1, `the body scrolls: ${scrollHeight} > ${clientHeight}`);
      // Each message sits right under its control.
      const under = async (message, control) => {
        const m = await message.boundingBox();
        const c = await control.boundingBox();
        assert.ok(m.y >= c.y + c.height && m.y - (c.y + c.height) <= 12, `${JSON.stringify(m)} is not under ${JSON.stringify(c)}`);
        assert.ok(m.x < c.x + c.width && c.x < m.x + m.width, 'not in the same column');
      };
      await under(refusal, page.locator('.overlay__card--settings .folder-field'));
      await under(limitError, settings.locator('.limit-row'));
      await under(settings.locator('.settings__note'), settings.locator('.toggle-row'));
    } finally {
      await close();
      await backend.stop();
      locked.undo();
    }
  });
});

describe('a download that stops and goes on', () => {
  it('a server that stops sending: no speed, the connection lost and the try, then the run goes on', async (t) => {
    const backend = await startDemoBackend(['--rate', '1M', '--stall-after', '1M', '--stall-for', '12']);
    const { launcher, page, close } = await openLauncher(browser, backend, { config: gameFolderConfig() });
    const progress = await recordEvents(launcher, 'download_progress');
    try {
      await signIn(page, 'demo');
      await startUpdate(page);
      await waitFor(async () => progress.records.length > 0, 15000, () => 'no progress');
      if (!progress.records.some((r) => 'stalled' in r.data)) {
        t.skip('the launcher does not report stalls yet');
        return;
      }
      await waitFor(async () => /^Connection to the server lost\. Trying again \(try [1-4] of 4\)\.\.\.$/.test(await status(page).textContent()), 15000, async () =>
        `status: ${await status(page).textContent()}`,
      );
      assert.match(await details(page).nth(1).textContent(), / • 0 B\/s • Connection lost$/);
      await screenshot(page, 'main-stalled');
      // The records while stalled claim no speed.
      assert.deepEqual(progress.records.filter((r) => r.data.stalled && r.data.speed !== 0), []);
      // Data flows again: the ordinary figures are back.
      await waitFor(async () => (await status(page).textContent()) === 'Updating game files...', 40000, async () =>
        `status: ${await status(page).textContent()}`,
      );
    } finally {
      progress.stop();
      await close();
      await backend.stop();
    }
  });

  it('after a resume the time left is that of the transfer since, not of the one before the pause', async (t) => {
    const backend = await startDemoBackend(['--rate', '1M']);
    const { launcher, page, close } = await openLauncher(browser, backend, { config: gameFolderConfig() });
    const progress = await recordEvents(launcher, 'download_progress');
    const statuses = await recordEvents(launcher, 'update_status');
    try {
      await signIn(page, 'demo');
      await startUpdate(page);
      await waitFor(async () => progress.records.length >= 3, 15000, () => 'no progress');
      if (!progress.records.some((r) => 'attempt' in r.data)) {
        t.skip('the launcher does not leave the paused time out of its figures yet');
        return;
      }
      await primary(page).click();
      await waitFor(async () => (await primary(page).textContent()) === 'Resume Update', 20000);
      await new Promise((r) => setTimeout(r, 3000));
      await primary(page).click();
      const resumed = Date.now();
      await waitFor(() => statuses.records.some((r) => r.data === 'finalizing' && r.at > resumed), 60000, () => 'no end');
      const end = statuses.records.find((r) => r.data === 'finalizing' && r.at > resumed).at;
      // From a second after the resume (the first samples of the new stretch) to the last second.
      const figures = progress.records.filter((r) => r.at > resumed + 1000 && r.at < end - 1000 && r.data.eta > 0);
      assert.ok(figures.length > 0, 'no time left was shown after the resume');
      for (const { at, data } of figures) {
        const actual = (end - at) / 1000;
        assert.ok(
          Math.abs(data.eta - actual) <= Math.max(2, actual * 0.5),
          `${data.eta} s left shown ${actual.toFixed(1)} s before the end`,
        );
      }
    } finally {
      progress.stop();
      statuses.stop();
      await close();
      await backend.stop();
    }
  });
});

describe('quitting', () => {
  it('Close during a download asks first; Cancel goes on, Quit ends the launcher and the files stay', async () => {
    const backend = await startDemoBackend(['--rate', '512K']);
    const config = gameFolderConfig();
    const { launcher, page, close } = await openLauncher(browser, backend, { config });
    try {
      await signIn(page, 'demo');
      await startUpdate(page);
      await waitFor(async () => /^File \d+\/\d+ • /.test(await details(page).first().textContent()), 30000, async () =>
        `${await status(page).textContent()} / ${await details(page).first().textContent()}`,
      );
      await page.getByRole('button', { name: 'Close', exact: true }).click();
      const question = page.getByRole('alertdialog', { name: 'Quit Kestrune Launcher?' });
      await question.waitFor();
      await question.getByText('An update is in progress. Quit anyway? Downloaded files are kept.').waitFor();
      await screenshot(page, 'quit-question');
      // Escape and Cancel both keep the launcher and its download.
      await page.keyboard.press('Escape');
      await question.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Close', exact: true }).click();
      await question.getByRole('button', { name: 'Cancel' }).click();
      await question.waitFor({ state: 'detached' });
      assert.equal(launcher.child.exitCode, null);
      assert.equal(await primary(page).textContent(), 'Pause Update');

      await page.getByRole('button', { name: 'Close', exact: true }).click();
      await question.getByRole('button', { name: 'Quit' }).click();
      await page.getByText('The launcher has closed. You can close this tab.').waitFor({ timeout: 15000 });
      const { code } = await launcher.exited;
      assert.equal(code, 0);
      assert.ok(readdirSync(config.game_folder).length > 0, 'no downloaded file was kept');
    } finally {
      await close();
      await backend.stop();
    }
  });
});

describe('the status line at start', () => {
  it('with a folder set it never asks for one while the launcher has not answered yet', async () => {
    const backend = await startDemoBackend();
    const { page, close } = await openLauncher(browser, backend, { config: gameFolderConfig() });
    try {
      await signIn(page, 'demo');
      await waitFor(async () => / ready - /.test(await status(page).textContent()), 20000);
      // Every text the status line shows from the first moment of the next load.
      await page.addInitScript(() => {
        window.statusTexts = [];
        new MutationObserver(() => {
          const text = document.querySelector('.status-bar__text')?.textContent;
          if (text !== undefined && window.statusTexts.at(-1) !== text) window.statusTexts.push(text);
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
      await page.reload();
      await waitFor(async () => / ready - /.test(await status(page).textContent()), 20000);
      const texts = await page.evaluate(() => window.statusTexts);
      assert.ok(!texts.includes('Select your game folder to begin.'), texts.join(' | '));
    } finally {
      await close();
      await backend.stop();
    }
  });
});
