import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { settle, signedIn, startPage } from './testing';
import { GAME_START_HOLD_MS } from './update';

let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.useFakeTimers();
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  consoleError.mockRestore();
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
    await page.update.onPrimary();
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
    await page.update.onPrimary();
    expect(page.state).toMatchObject({ processDialogOpen: true, processName: 'NostaleClientX.exe', actionBusy: false });
    page.update.onProcessCancel();
    const { processDialogOpen, processName, ...rest } = page.state;
    const { processDialogOpen: _a, processName: _b, ...restBefore } = before;
    expect(rest).toEqual(restBefore);
    expect(ops()).not.toContain('StartUpdate');
  });

  it('a failure shows its text and frees the button', async () => {
    const { page } = startPage({ ...signedIn, CheckGameProcessRunning: false, StartUpdate: new Error('update already in progress') });
    await settle();
    await page.update.onPrimary();
    expect(page.state).toMatchObject({ statusError: 'update already in progress', actionBusy: false, checking: false });
    expect(consoleError).toHaveBeenCalledWith('Primary action failed', expect.any(Error));
  });
});
