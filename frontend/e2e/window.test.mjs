// The desktop window under Xvfb shows the same page as a browser: the first start's login overlay
// is captured from the X screen and compared with chromium's picture of the same page.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { it } from 'node:test';

import { artefactDir, screenshot, openBrowser, waitFor } from './demo.mjs';
import { launcherPath, startLauncher } from './launcher.mjs';

function have(program) {
  try {
    execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const tools = ['Xvfb', 'import', 'compare'].filter((p) => !have(p));

it('the window shows the same page as chromium', { skip: tools.length ? `missing ${tools.join(', ')}` : false }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'kestrune-window-'));
  const displayFile = join(work, 'display');
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', openSync(displayFile, 'w')],
  });
  let window;
  try {
    await waitFor(() => readFileSync(displayFile, 'utf8').trim() !== '', 10000, () => 'Xvfb did not start');
    const display = `:${readFileSync(displayFile, 'utf8').trim()}`;
    const dir = join(work, 'run');
    mkdirSync(dir);
    mkdirSync(join(work, 'runtime'), { mode: 0o700 });
    writeFileSync(join(dir, 'config.json'), '{}');
    let stderr = '';
    window = spawn(launcherPath, [], {
      cwd: dir,
      env: {
        ...process.env,
        DISPLAY: display,
        WEBKIT_DISABLE_COMPOSITING_MODE: '1',
        KESTRUNE_SHELL_DEBUG: '1',
        GSETTINGS_BACKEND: 'memory',
        HOME: join(work, 'home'),
        XDG_CACHE_HOME: join(work, 'home', '.cache'),
        XDG_DATA_HOME: join(work, 'home', '.local', 'share'),
        XDG_RUNTIME_DIR: join(work, 'runtime'),
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    window.stderr.on('data', (d) => (stderr += d));
    await waitFor(() => stderr.includes('shell: DOM ready after'), 60000, () => stderr);
    // The login overlay appears once the first answers are in; give the view time to paint it.
    await new Promise((r) => setTimeout(r, 3000));
    mkdirSync(artefactDir, { recursive: true });
    const shot = join(artefactDir, 'window-login.png');
    // The window is centred on the 1600x1000 screen.
    execFileSync('import', ['-display', display, '-window', 'root', '-crop', '1060x650+270+175', '+repage', shot]);

    // The same page in chromium, in the same state.
    const launcher = await startLauncher({ config: {} });
    const browser = await openBrowser();
    try {
      const page = await browser.context.newPage();
      await page.goto(launcher.url);
      await page.getByRole('dialog', { name: 'Login to Kestrune' }).waitFor();
      await page.waitForTimeout(500);
      const reference = await screenshot(page, 'browser-login');
      // Root mean square difference over all channels, 0 (same) to 1; fonts and the video's frame
      // differ a little between the two engines, a blank or different screen a lot.
      let out = '';
      try {
        execFileSync('compare', ['-metric', 'RMSE', shot, reference, 'null:'], { stdio: ['ignore', 'ignore', 'pipe'] });
      } catch (err) {
        out = err.stderr.toString();
      }
      const rmse = Number(/\(([\d.]+)\)/.exec(out)?.[1] ?? '0');
      assert.ok(rmse < 0.08, `the window differs from chromium's page: RMSE ${rmse} (${shot})`);
    } finally {
      await browser.close();
      await launcher.stop();
    }
  } finally {
    window?.kill('SIGTERM');
    if (window) await new Promise((r) => (window.exitCode !== null ? r() : window.on('exit', r)));
    xvfb.kill('SIGTERM');
    rmSync(work, { recursive: true, force: true });
  }
});
