import { describe, expect, it, vi } from 'vitest';

import { POLL_INTERVAL_MS } from './accounts';
import { NOTICE_MS, OPENED_IN_BROWSER } from './page';
import { quietPageTests, settle, signedIn, startPage } from './testing';

const consoleLog = quietPageTests();

describe('start-up', () => {
  it('without accounts asks HasAccounts twice and FetchNews once, and opens the login', async () => {
    const { page, ops } = startPage({ GetStartupError: '', HasAccounts: false, FetchNews: [] });
    await settle();
    expect(ops().sort()).toEqual(['FetchNews', 'GetStartupError', 'HasAccounts', 'HasAccounts']);
    expect(page.state).toMatchObject({ loginOpen: true, loggedIn: false, folderDialogOpen: false, startupError: null });
  });

  it('a launcher that could not start: its reason is kept word for word', async () => {
    const reason = 'Failed to load config: failed to parse config file: [json.exception.parse_error.101] at line 1';
    const { page } = startPage({ GetStartupError: reason, HasAccounts: false, FetchNews: [] });
    await settle();
    expect(page.state.startupError).toBe(reason);
  });

  it.each([
    ['an empty answer', ''],
    ['white space only', ' \n'],
    ['not a text', 42],
    ['a failed call', new Error('the launcher cannot be reached: refused')],
  ])('no start-up error for %s', async (_name, answer) => {
    const { page } = startPage({ GetStartupError: answer, HasAccounts: false, FetchNews: [] });
    await settle();
    expect(page.state).toMatchObject({ startupError: null, loginOpen: true });
  });

  it('signed in with a folder: accounts (id and name only), folder, debug state, then an update check', async () => {
    const { page, ops, handlers } = startPage(signedIn);
    await settle();
    expect(page.state.activeAccount).toEqual({ id: 'a1', username: 'demo' });
    expect(page.state.accounts).toEqual([{ id: 'a1', username: 'demo' }]);
    expect(page.state).toMatchObject({ loggedIn: true, folderConfigured: true, folderInput: '/games/k', debugEnabled: true });
    expect(page.state.gameUpdateInfo).toEqual({ has_updates: true, total_files: 2, total_size: 2048 });
    expect(ops()).toContain('CheckForUpdates');
    expect([...handlers.keys()].sort()).toEqual(['download_progress', 'update_status']);
  });

  it('accounts stored but none active: no menu, no login, no folder overlay', async () => {
    const { page } = startPage({
      ...signedIn,
      GetActiveAccount: new Error('no active account'),
      GetGameFolderInfo: { current: '', suggested: '/opt/Game', configured: false },
    });
    await settle();
    expect(page.state).toMatchObject({ loggedIn: false, loginOpen: false, folderDialogOpen: true, accounts: [] });
    expect(consoleLog.error).toHaveBeenCalledWith('Failed to load accounts', expect.any(Error));
  });
});

describe('teardown', () => {
  it('after dispose, late answers, events and timers change nothing', async () => {
    const { page, emit, ops } = startPage(signedIn);
    await settle();
    const before = page.state;
    emit('update_status', 'downloading');
    void page.update.onPrimary(); // would pause
    page.dispose();
    await settle();
    emit('download_progress', { file_index: 1 });
    await vi.advanceTimersByTimeAsync(3 * POLL_INTERVAL_MS);
    expect(page.state.lastProgress).toBeNull();
    expect(page.state.actionBusy).toBe(true); // set before dispose; the answer after it was ignored
    expect(before.loggedIn).toBe(true);
    expect(ops().filter((op) => op === 'HasAccounts')).toHaveLength(2);
  });
});

describe('addresses opened in the browser', () => {
  it('a news article and a header link are confirmed for a moment; a second opening keeps its own time', async () => {
    const { page, launcher } = startPage(signedIn);
    await settle();
    page.openNews(3);
    await settle();
    expect(page.state.notice).toBe(OPENED_IN_BROWSER);
    await vi.advanceTimersByTimeAsync(NOTICE_MS - 500);
    page.openLink('Wiki');
    await settle();
    await vi.advanceTimersByTimeAsync(600);
    expect(page.state.notice).toBe(OPENED_IN_BROWSER);
    await vi.advanceTimersByTimeAsync(NOTICE_MS);
    expect(page.state.notice).toBeNull();

    (launcher.shell as { openURL: (url: string) => Promise<void> }).openURL = async () => {
      throw new Error('no browser');
    };
    page.openLink('Wiki');
    await settle();
    expect(page.state).toMatchObject({ notice: null, statusError: 'Unable to open external link.' });
  });
});

describe('the launcher ends', () => {
  it('a quit from the page: the notice, and nothing more is asked', async () => {
    const { page, ops } = startPage(signedIn);
    await settle();
    page.quit();
    await settle();
    expect(page.state.launcherClosed).toBe(true);
    const asked = ops().length;
    await vi.advanceTimersByTimeAsync(3 * POLL_INTERVAL_MS);
    expect(ops()).toHaveLength(asked);
  });

  it('Close during a download asks first: Cancel keeps the launcher and the download, Quit quits', async () => {
    const { page, emit } = startPage(signedIn);
    await settle();
    emit('update_status', 'downloading');
    page.quit();
    await settle();
    expect(page.state).toMatchObject({ quitQuestionOpen: true, launcherClosed: false });
    page.cancelQuit();
    await settle();
    expect(page.state).toMatchObject({ quitQuestionOpen: false, launcherClosed: false, updateStatus: 'downloading' });
    page.quit();
    page.confirmQuit();
    await settle();
    expect(page.state).toMatchObject({ quitQuestionOpen: false, launcherClosed: true });
  });

  it.each(['paused', 'finalizing', 'completed', 'error'])('Close while the update is %s quits at once', async (status) => {
    const { page, emit } = startPage(signedIn);
    await settle();
    emit('update_status', status);
    page.quit();
    await settle();
    expect(page.state).toMatchObject({ quitQuestionOpen: false, launcherClosed: true });
  });

  it.each([
    ['a browser tab', false, false],
    ['the window', true, true],
  ])('in %s the page knows it', async (_name, answer, inWindow) => {
    const { page } = startPage({ ...signedIn, 'shell:window': answer });
    await settle();
    expect(page.state.inWindow).toBe(inWindow);
  });
});
