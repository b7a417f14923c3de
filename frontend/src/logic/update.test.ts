import { describe, expect, it, vi } from 'vitest';

import { quietPageTests, settle, signedIn, startPage } from './testing';
import { buttonDisabled, buttonLabel, leftDetail, progressPercent, rightDetail, statusText } from './panel';
import { UNKNOWN_FAILURE } from './state';
import { COMPLETION_HOLD_MS, GAME_START_HOLD_MS } from './update';

const consoleLog = quietPageTests();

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
    expect(page.state).toMatchObject({ updateStatus: status, actionBusy: busy });
  });

  const record = (downloaded: number, extra = {}) => ({
    file_name: 'NostaleData/NSgtdData.NOS',
    file_index: 5,
    total_files: 29,
    downloaded_bytes: downloaded,
    total_bytes: 100,
    speed: 2000000,
    eta: 2,
    status: 'downloading',
    ...extra,
  });

  it('a completion stays on show, with the bar full, until the check that follows; then the bar stays full', async () => {
    const answers = { ...signedIn };
    const { page, emit, ops } = startPage(answers);
    await settle();
    emit('update_status', 'downloading');
    emit('download_progress', record(94));
    expect(progressPercent(page.state)).toBe(94);
    emit('update_status', 'finalizing');
    // The launcher repeats the last record while the folder is rescanned.
    emit('download_progress', record(94));
    expect(page.state).toMatchObject({ actionBusy: true, lastProgress: null });
    expect(progressPercent(page.state)).toBe(100);

    answers.CheckForUpdates = { has_updates: false, total_files: 0, total_size: 0 };
    const checks = () => ops().filter((op) => op === 'CheckForUpdates').length;
    const before = checks();
    emit('update_status', 'completed');
    await vi.advanceTimersByTimeAsync(COMPLETION_HOLD_MS - 100);
    expect(checks()).toBe(before);
    expect(statusText(page.state)).toBe('Update complete. You are ready to launch.');
    expect([leftDetail(page.state), rightDetail(page.state), progressPercent(page.state)]).toEqual(['All files updated', 'Ready', 100]);
    expect(buttonDisabled(page.state)).toBe(false);

    await vi.advanceTimersByTimeAsync(200);
    expect(checks()).toBe(before + 1);
    expect(page.state).toMatchObject({ actionBusy: false, updateStatus: 'idle', gameUpdateInfo: { has_updates: false } });
    expect(statusText(page.state)).toBe('Game is up to date.');
    expect(progressPercent(page.state)).toBe(100);

    // The next run starts from its own figures.
    emit('update_status', 'downloading');
    expect(progressPercent(page.state)).toBe(0);
    emit('download_progress', record(3));
    expect(progressPercent(page.state)).toBe(3);
  });

  it('"Launch Game" during the completion starts the game, not the update found before the run', async () => {
    const { page, emit, ops } = startPage({ ...signedIn, StartGame: null });
    await settle();
    emit('update_status', 'finalizing');
    emit('update_status', 'completed');
    await page.update.onPrimary();
    expect(ops()).toContain('StartGame');
    expect(ops()).not.toContain('StartUpdate');
  });

  it('a failed run shows its file and reason, checks again for what is left, and "Start Update" tries again', async () => {
    const answers = { ...signedIn, CheckGameProcessRunning: false, StartUpdate: null, GetUpdateStatus: 'error' };
    const { page, emit, ops } = startPage(answers);
    await settle();
    const checks = () => ops().filter((op) => op === 'CheckForUpdates').length;
    const before = checks();
    page.store.set({ actionBusy: true });
    emit('update_status', 'downloading');
    emit('download_progress', record(40));
    // One of the two files arrived before the run failed.
    answers.CheckForUpdates = { has_updates: true, total_files: 1, total_size: 1024 };
    emit('download_progress', record(40, { status: 'error', error: 'hash validation failed: hash mismatch', speed: 0 }));
    emit('update_status', 'error');
    await settle();
    const failure = 'Download failed for NostaleData/NSgtdData.NOS: hash validation failed: hash mismatch';
    expect(checks()).toBe(before + 1);
    expect(page.state).toMatchObject({ statusError: failure, lastProgress: null, actionBusy: false, checking: false });
    expect(statusText(page.state)).toBe('An error occurred. See details below.');
    expect(buttonLabel(page.state)).toBe('Start Update');
    expect(leftDetail(page.state)).toBe('1 file pending \u2022 1.0 KB');
    expect(progressPercent(page.state)).toBe(0);

    await page.update.onPrimary();
    expect(ops().filter((op) => op === 'StartUpdate')).toHaveLength(1);
    expect(page.state.statusError).toBeNull();
  });

  it('a check that fails after a failed run leaves the run\'s reason on show', async () => {
    const answers: Record<string, unknown> = { ...signedIn };
    const { page, emit } = startPage(answers);
    await settle();
    answers.CheckForUpdates = new Error('GET https://cdn/patchlist.json: Couldn\'t connect to server');
    emit('download_progress', record(40, { status: 'error', error: 'boom' }));
    emit('update_status', 'error');
    await settle();
    expect(page.state.statusError).toBe('Download failed for NostaleData/NSgtdData.NOS: boom');
  });

  it.each([
    ['the failure of the last run goes', null, null],
    ['an error of something else stays', 'Unable to open external link.', 'Unable to open external link.'],
  ])('when a new run starts: %s', async (_name, other, left) => {
    const { page, emit } = startPage(signedIn);
    await settle();
    emit('download_progress', record(40, { status: 'error', error: 'boom' }));
    emit('update_status', 'error');
    if (other) page.store.set({ statusError: other });
    emit('update_status', 'downloading');
    expect(page.state.statusError).toBe(left);
  });

  it('a stall and its end follow the records: no speed while nothing arrives, the figures again once data flows', async () => {
    const { page, emit } = startPage(signedIn);
    await settle();
    emit('update_status', 'downloading');
    emit('download_progress', record(40));
    expect(rightDetail(page.state)).toMatch(/1\.91 MB\/s \u2022 ETA: 2 sec$/);
    emit('download_progress', record(40, { stalled: true, speed: 0, attempt: 2 }));
    expect(statusText(page.state)).toBe('Connection to the server lost. Trying again (try 2 of 4)...');
    expect(rightDetail(page.state)).toBe('40 B / 100 B \u2022 0 B/s \u2022 Connection lost');
    // A launcher without the two keys, or with nonsense in them: an ordinary record.
    emit('download_progress', record(41, { stalled: 'yes', attempt: -3 }));
    expect(page.state.lastProgress).toMatchObject({ stalled: false, attempt: 1 });
    expect(statusText(page.state)).toBe('Updating game files...');
  });

  it('a failure without a record still says that the run failed', async () => {
    const { page, emit } = startPage(signedIn);
    await settle();
    emit('update_status', 'downloading');
    emit('update_status', 'error');
    expect(page.state.statusError).toBe(UNKNOWN_FAILURE);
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
    expect(consoleLog.error).toHaveBeenCalledWith('Primary action failed', expect.any(Error));
  });
});
