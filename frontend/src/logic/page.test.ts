import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { DialogQueue, toShellDialog } from './dialogs';
import { GAME_START_HOLD_MS, type Launcher, Page, POLL_INTERVAL_MS } from './page';
import { initialPageState } from './state';
import { createStore } from './store';

type Answer = unknown | Error | (() => unknown);

// A launcher whose operations answer from a table (an Error rejects with its message) and whose
// events are delivered by hand.
function fakeLauncher(answers: Record<string, Answer>) {
  const calls: [string, unknown[]][] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const launcher: Launcher = {
    call: async <T,>(op: string, ...args: unknown[]) => {
      calls.push([op, args]);
      await Promise.resolve();
      let answer = answers[op];
      if (typeof answer === 'function') answer = (answer as () => unknown)();
      if (answer instanceof Error) throw answer;
      if (answer === undefined) throw new Error(`unknown operation: ${op}`);
      return answer as T;
    },
    on: (name, cb) => {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name)!.add(cb);
      return () => handlers.get(name)?.delete(cb);
    },
    off: (...names) => names.forEach((n) => handlers.delete(n)),
    shell: { quit: async () => {}, minimise: async () => {}, reload: async () => {}, openURL: async () => {} },
  };
  const emit = (name: string, payload: unknown) => handlers.get(name)?.forEach((cb) => cb(payload));
  const ops = () => calls.map(([op]) => op);
  return { launcher, calls, ops, emit, handlers };
}

const signedIn = {
  GetStartupError: '',
  HasAccounts: true,
  GetAccounts: [{ id: 'a1', username: 'demo', refresh_token: 'never-kept' }],
  GetActiveAccount: { id: 'a1', username: 'demo', refresh_token: 'never-kept' },
  CanAddAccount: true,
  GetGameFolderInfo: { current: '/games/k', suggested: '/opt/Game', configured: true },
  GetDebugEnabled: true,
  FetchNews: [],
  CheckForUpdates: { has_updates: true, total_files: 2, total_size: 2048 },
  GetUpdateStatus: 'idle',
};

async function settle() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.useFakeTimers();
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  consoleError.mockRestore();
});

function startPage(answers: Record<string, Answer>) {
  const fake = fakeLauncher(answers);
  const page = new Page(createStore(initialPageState()), fake.launcher);
  page.start();
  return { page, ...fake };
}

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
    expect(consoleError).toHaveBeenCalledWith('Failed to load accounts', expect.any(Error));
  });
});

describe('account poll and teardown', () => {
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

  it('after dispose, late answers, events and timers change nothing', async () => {
    const { page, emit, ops } = startPage(signedIn);
    await settle();
    const before = page.state;
    emit('update_status', 'downloading');
    void page.onPrimary(); // would pause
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

describe('update watcher events', () => {
  it.each([
    ['paused', false],
    ['error', false],
    ['downloading', true],
  ])('"%s" leaves actionBusy %s', async (status, busy) => {
    const { page, emit } = startPage(signedIn);
    await settle();
    page.store.set({ actionBusy: true });
    emit('update_status', status);
    await settle();
    expect(page.state).toMatchObject({ updateStatus: status, actionBusy: busy });
  });

  it('"finalizing" drops the progress; "completed" checks again and then frees the button', async () => {
    const answers = { ...signedIn };
    const { page, emit, ops } = startPage(answers);
    await settle();
    emit('download_progress', { file_name: 'a', file_index: 1, total_files: 2, downloaded_bytes: 1, total_bytes: 2 });
    expect(page.state.lastProgress?.file_name).toBe('a');
    emit('update_status', 'finalizing');
    expect(page.state).toMatchObject({ actionBusy: true, lastProgress: null });
    answers.CheckForUpdates = { has_updates: false, total_files: 0, total_size: 0 };
    const checks = ops().filter((op) => op === 'CheckForUpdates').length;
    emit('update_status', 'completed');
    await settle();
    expect(ops().filter((op) => op === 'CheckForUpdates')).toHaveLength(checks + 1);
    expect(page.state).toMatchObject({ actionBusy: false, updateStatus: 'idle', gameUpdateInfo: { has_updates: false } });
  });
});

describe('primary button', () => {
  it('holds the button for five seconds after a game start', async () => {
    const { page } = startPage({ ...signedIn, CheckForUpdates: { has_updates: false }, StartGame: null });
    await settle();
    await page.onPrimary();
    expect(page.state.actionBusy).toBe(true);
    await vi.advanceTimersByTimeAsync(GAME_START_HOLD_MS - 10);
    expect(page.state.actionBusy).toBe(true);
    await vi.advanceTimersByTimeAsync(20);
    expect(page.state.actionBusy).toBe(false);
  });

  it('a running client opens the dialog; Cancel leaves the panel as before', async () => {
    const { page, ops } = startPage({ ...signedIn, CheckGameProcessRunning: true });
    await settle();
    const before = page.state;
    await page.onPrimary();
    expect(page.state).toMatchObject({ processDialogOpen: true, processName: 'NostaleClientX.exe', actionBusy: false });
    page.onProcessCancel();
    const { processDialogOpen, processName, ...rest } = page.state;
    const { processDialogOpen: _a, processName: _b, ...restBefore } = before;
    expect(rest).toEqual(restBefore);
    expect(ops()).not.toContain('StartUpdate');
  });

  it('a failure shows its text and frees the button', async () => {
    const { page } = startPage({ ...signedIn, CheckGameProcessRunning: false, StartUpdate: new Error('update already in progress') });
    await settle();
    await page.onPrimary();
    expect(page.state).toMatchObject({ statusError: 'update already in progress', actionBusy: false, checking: false });
    expect(consoleError).toHaveBeenCalledWith('Primary action failed', expect.any(Error));
  });
});

describe('shell dialogs', () => {
  it.each([
    [{ id: 1, kind: 'question', title: 'T', message: 'M' }, { id: 1, kind: 'question', title: 'T', message: 'M' }],
    [{ id: 2, kind: 'error', title: 5 }, { id: 2, kind: 'error', title: '', message: '' }],
    [{ id: 1.5, kind: 'error' }, null],
    [{ id: '3', kind: 'error' }, null],
    [{ id: 3, kind: 'folder' }, null],
    ['text', null],
  ])('%j is read as %j', (payload, expected) => {
    expect(toShellDialog(payload)).toEqual(expected);
  });

  it('queues requests, shows the oldest first, and answers each by its id', async () => {
    const answered: [number, string][] = [];
    const fake = fakeLauncher({});
    const queue = new DialogQueue({ on: fake.launcher.on, answerDialog: async (id, b) => void answered.push([id, b]) });
    queue.listen();
    fake.emit('shell:dialog', { id: 7, kind: 'question', title: 'Update', message: 'Install?' });
    fake.emit('shell:dialog', { id: 8, kind: 'error', title: 'Error', message: 'x' });
    fake.emit('shell:dialog', { id: 7, kind: 'question', title: 'Update', message: 'Install?' });
    expect(queue.store.get().queue.map((d) => d.id)).toEqual([7, 8]);
    queue.answer(7, 'Yes');
    expect(queue.store.get().queue.map((d) => d.id)).toEqual([8]);
    expect(answered).toEqual([[7, 'Yes']]);
  });
});
