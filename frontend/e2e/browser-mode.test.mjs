// The page against the real launcher in browser mode, in Debian's chromium.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { openBrowser, startLauncher, waitFor } from './launcher.mjs';

describe('browser mode', () => {
  let launcher;
  let browser;
  let page;

  before(async () => {
    launcher = await startLauncher();
    browser = await openBrowser();
    page = await browser.context.newPage();
    const consoleErrors = [];
    page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
    page.consoleErrors = consoleErrors;
    await page.goto(launcher.url);
    await page.waitForFunction(() => 'kestrune' in window);
  });

  after(async () => {
    await browser?.close();
    await launcher?.stop();
  });

  it('shows the main screen and tells the launcher that the page is ready', async () => {
    await waitFor(() => launcher.stderr.includes('shell: DOM ready after'), 10000, () => launcher.stderr);
    for (const label of ['Settings', 'Close']) {
      assert.equal(await page.getByRole('button', { name: label, exact: true }).count(), 1, label);
    }
    // A tab is no window to minimise.
    await waitFor(() => page.evaluate(() => document.querySelector('.header__actions') !== null), 5000);
    assert.equal(await page.getByRole('button', { name: 'Minimize', exact: true }).count(), 0);
    // The tab has the launcher's icon.
    const icon = await page.$eval('link[rel="icon"]', (l) => l.href);
    const served = await fetch(icon);
    assert.equal(served.status, 200);
    assert.match(served.headers.get('content-type'), /^image\/svg\+xml/);
    assert.equal(await page.getByRole('img', { name: 'Kestrune Launcher logo' }).count(), 1);
    const video = await page.$eval('video', (v) => ({ muted: v.muted, loop: v.loop, src: v.currentSrc }));
    assert.deepEqual(video, { muted: true, loop: true, src: `${launcher.origin}/assets/background.mp4` });
    // The video really plays (the server answers its range requests from memory).
    await page.waitForFunction(() => document.querySelector('video').currentTime > 0.5, null, { timeout: 10000 });
  });

  it('resolves a call with the operation\'s result', async () => {
    const result = await page.evaluate(() => window.kestrune.call('Greet', 'Ann'));
    assert.equal(result, "Hello Ann, It's show time!");
  });

  it('rejects a failed call with the exact error text', async () => {
    const texts = await page.evaluate(async () => {
      const text = (p) => p.then(() => 'resolved', (e) => e.message);
      return [
        await text(window.kestrune.call('Greet')),
        await text(window.kestrune.call('Greet', 42)),
        await text(window.kestrune.call('NoSuchOperation')),
      ];
    });
    assert.deepEqual(texts, [
      'Greet takes 1 argument, got 0',
      'Greet: argument 1 must be a string',
      'unknown operation: NoSuchOperation',
    ]);
  });

  it('delivers an event to every listener the page registered', async () => {
    await page.evaluate(() => {
      window.received = [];
      window.kestrune.on('update_status', (p) => window.received.push(['first', p]));
      window.kestrune.on('update_status', (p) => window.received.push(['second', p]));
    });
    // The stream connects asynchronously; emit until the page has it.
    await waitFor(
      async () => {
        await launcher.emit('update_status', { status: 'downloading', note: '<&>' });
        return (await page.evaluate(() => window.received.length)) > 0;
      },
      10000,
      () => 'no event reached the page',
    );
    const received = await page.evaluate(() => window.received.slice(0, 2));
    assert.deepEqual(received, [
      ['first', { status: 'downloading', note: '<&>' }],
      ['second', { status: 'downloading', note: '<&>' }],
    ]);
    await page.evaluate(() => window.kestrune.off('update_status'));
  });

  it('refuses calls without the token or from another origin', async () => {
    const noToken = await fetch(`${launcher.origin}/bridge/Greet`, { method: 'POST', body: '["x"]' });
    assert.equal(noToken.status, 403);
    assert.deepEqual(await noToken.json(), { error: 'forbidden: missing or wrong token' });

    const fromPage = await page.evaluate(async () => {
      const res = await fetch('/bridge/Greet', { method: 'POST', body: '["x"]' });
      return [res.status, await res.text()];
    });
    assert.deepEqual(fromPage, [403, '{"error":"forbidden: missing or wrong token"}']);

    const events = await fetch(`${launcher.origin}/events?token=${'0'.repeat(64)}`);
    assert.equal(events.status, 403);
  });

  it('answers the window operations a browser tab cannot do with an error', async () => {
    const text = await page.evaluate(() => window.kestrune.shell.minimise().then(() => 'resolved', (e) => e.message));
    assert.equal(text, 'the window cannot be minimised: the interface runs in a web browser');
    const notHttp = await page.evaluate(() =>
      window.kestrune.shell.openURL('file:///etc/passwd').then(() => 'resolved', (e) => e.message),
    );
    assert.equal(notHttp, 'cannot open "file:///etc/passwd": only http and https addresses are opened');

    // Native dialogs fail with a text the page can show (the launcher's own code asks for them).
    const dialog = await launcher.dialog({ kind: 'folder', title: 'Choose the game folder', text: '' });
    assert.deepEqual(dialog, {
      error: "the folder picker cannot be shown: the interface runs in a web browser, not in the launcher's window",
    });
  });

  it('quits from the page after the shut-down hook', async () => {
    // Without an account the login overlay covers the header; it has its own way out.
    await page.getByRole('button', { name: 'Quit Launcher', exact: true }).click();
    const ended = await Promise.race([
      launcher.exited,
      new Promise((r) => setTimeout(() => r('still running'), 15000)),
    ]);
    assert.deepEqual(ended, { code: 0, signal: null });
    // The page says so and offers nothing more.
    await page.getByRole('dialog', { name: 'The launcher has closed. You can close this tab.' }).waitFor();
    assert.equal(await page.locator('button:not([inert] *)').count(), 0);
    const log = readFileSync(join(launcher.dir, 'logs', 'launcher.log'), 'utf8');
    const lines = log.trimEnd().split('\n');
    assert.match(lines.at(-2), /Application shutting down$/);
    assert.match(lines.at(-1), /^\[[^\]]+\] ={51}$/);
    assert.deepEqual(page.consoleErrors.filter((t) => t.includes('Failed to quit')), []);
  });
});

describe('the launcher ends under the page', () => {
  it('the tab says that the launcher has closed, and offers nothing more', async () => {
    const launcher = await startLauncher();
    const browser = await openBrowser();
    try {
      const page = await browser.context.newPage();
      await page.goto(launcher.url);
      await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor();
      await waitFor(() => launcher.stderr.includes('shell: DOM ready after'), 10000, () => launcher.stderr);
      launcher.child.kill('SIGTERM');
      assert.deepEqual(await launcher.exited, { code: 0, signal: null });
      await page.getByRole('dialog', { name: 'The launcher has closed. You can close this tab.' }).waitFor({ timeout: 10000 });
      assert.equal(await page.getByRole('dialog', { name: 'Login to Kestrune' }).count(), 0);
      assert.equal(await page.locator('button:not([inert] *)').count(), 0);
    } finally {
      await browser.close();
      await launcher.stop();
    }
  });
});

describe('signals', () => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    it(`${signal} runs the normal shut-down`, async () => {
      const launcher = await startLauncher();
      try {
        launcher.child.kill(signal);
        const ended = await launcher.exited;
        assert.deepEqual(ended, { code: 0, signal: null });
        const log = readFileSync(join(launcher.dir, 'logs', 'launcher.log'), 'utf8');
        assert.match(log.trimEnd().split('\n').at(-1), /^\[[^\]]+\] ={51}$/);
      } finally {
        await launcher.stop();
      }
    });
  }
});
