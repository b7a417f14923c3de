import { describe, expect, it, vi } from 'vitest';

import { POLL_INTERVAL_MS } from './accounts';
import { quietPageTests, settle, signedIn, startPage } from './testing';

const consoleLog = quietPageTests();

describe('account poll', () => {
  it('the poll that finds no account opens the login and stops the update watcher', async () => {
    let has = true;
    const { page, handlers } = startPage({ ...signedIn, HasAccounts: () => has });
    await settle();
    expect(handlers.size).toBe(2);
    has = false;
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(page.state).toMatchObject({ loginOpen: true, loggedIn: false, folderConfigured: false, activeAccount: null });
    expect(handlers.size).toBe(0);
  });
});

describe('login', () => {
  const signedOut = { ...signedIn, HasAccounts: false };

  it.each([
    [
      'a configured folder is used',
      { current: ' /games/k ', suggested: '', configured: true },
      { folderConfigured: true, folderDialogOpen: false, folderInput: '/games/k' },
    ],
    [
      'no configured folder opens the folder overlay with the suggestion',
      { current: '', suggested: '/opt/Game', configured: false },
      { folderConfigured: false, folderDialogOpen: true, folderInput: '/opt/Game' },
    ],
  ])('%s', async (_name, folder, expected) => {
    const { page, calls } = startPage({ ...signedOut, Login: signedIn.GetActiveAccount, GetGameFolderInfo: folder });
    await settle();
    await page.accounts.onLogin(' demo ', ' secret ');
    expect(calls.find(([op]) => op === 'Login')?.[1]).toEqual(['demo', ' secret ']);
    expect(page.state).toMatchObject({ loginOpen: false, loginLoading: false, loginError: null, loggedIn: true, ...expected });
  });

  it.each([
    ['a refused login', { Login: new Error('invalid credentials') }, 'invalid credentials'],
    ['a folder answer that fails', { Login: signedIn.GetActiveAccount, GetGameFolderInfo: new Error('no folder') }, 'no folder'],
  ])('%s keeps its text on the login', async (_name, answers, text) => {
    const { page } = startPage({ ...signedOut, ...answers });
    await settle();
    await page.accounts.onLogin('demo', 'secret');
    expect(page.state).toMatchObject({ loginError: text, loginLoading: false });
    expect(consoleLog.error).toHaveBeenCalledWith('Login failed', expect.any(Error));
  });
});

describe('leaving the login without signing in', () => {
  it.each([
    ['"Add Account" with an account stored: back to the screen as it was', signedIn, false],
    ['the first sign-in: the login stays', { ...signedIn, HasAccounts: false }, true],
  ])('%s', async (_name, answers, stays) => {
    const { page } = startPage(answers);
    await settle();
    if (!stays) page.accounts.onAddAccount();
    page.store.set({ loginError: 'invalid credentials' });
    const before = page.state;
    page.accounts.onCancelLogin();
    expect(page.state.loginOpen).toBe(stays);
    if (!stays) expect(page.state).toEqual({ ...before, loginOpen: false, loginError: null });
  });
});

describe('an account that needs a new sign-in', () => {
  const stale = { id: 'a2', username: 'Two', needs_sign_in: true };

  it('choosing it opens the login with its name instead of switching; "Add Account" starts empty', async () => {
    const { page, calls } = startPage({ ...signedIn, GetAccounts: [...signedIn.GetAccounts, stale] });
    await settle();
    expect(page.state.accounts).toEqual([
      { id: 'a1', username: 'demo' },
      { id: 'a2', username: 'Two', needsSignIn: true },
    ]);
    await page.accounts.onSwitchAccount('a2');
    expect(page.state).toMatchObject({ loginOpen: true, loginUsername: 'Two', loginError: null });
    expect(calls.some(([op]) => op === 'SwitchAccount')).toBe(false);
    page.accounts.onAddAccount();
    expect(page.state.loginUsername).toBe('');
    await page.accounts.onSwitchAccount('a1');
    expect(calls.find(([op]) => op === 'SwitchAccount')?.[1]).toEqual(['a1']);
  });
});
