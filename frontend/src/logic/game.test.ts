import { afterEach, describe, expect, it, vi } from 'vitest';

import { GAME_POLL_MS, gameRunningText } from './game';
import { quietPageTests, settle, signedIn, startPage } from './testing';

const consoleLog = quietPageTests();
afterEach(() => vi.unstubAllGlobals());

describe('running game clients', () => {
  it.each([
    [0, null],
    [1, 'Game running'],
    [2, 'Game running (2 clients)'],
    [5, 'Game running (5 clients)'],
  ])('%i clients: %s', (clients, text) => {
    expect(gameRunningText(clients)).toBe(text);
  });

  it('are counted once a folder is configured, then every few seconds, and at once after a game start', async () => {
    let clients = 0;
    const { page, ops } = startPage({
      ...signedIn,
      CheckForUpdates: { has_updates: false, total_files: 0, total_size: 0 },
      GetRunningGameClientCount: () => clients,
      StartGame: () => {
        clients += 1;
        return null;
      },
    });
    await settle();
    const counts = () => ops().filter((op) => op === 'GetRunningGameClientCount').length;
    expect(counts()).toBe(1);
    expect(page.state.runningClients).toBe(0);
    clients = 2;
    await vi.advanceTimersByTimeAsync(GAME_POLL_MS);
    expect(page.state.runningClients).toBe(2);
    await page.update.onPrimary(); // "Launch Game"
    await settle();
    expect(page.state.runningClients).toBe(3);
    const asked = counts();
    page.dispose();
    await vi.advanceTimersByTimeAsync(GAME_POLL_MS * 3);
    expect(counts()).toBe(asked);
  });

  it('are not asked while the page is hidden, nor before a folder is configured', async () => {
    let visibilityState = 'hidden';
    vi.stubGlobal('document', {
      get visibilityState() {
        return visibilityState;
      },
      addEventListener: () => {},
      removeEventListener: () => {},
    });
    const counts = (ops: () => string[]) => ops().filter((op) => op === 'GetRunningGameClientCount').length;
    const configured = startPage({ ...signedIn, GetRunningGameClientCount: 1 });
    const noFolder = startPage({ ...signedIn, GetGameFolderInfo: { current: '', suggested: '', configured: false }, GetRunningGameClientCount: 1 });
    await settle();
    await vi.advanceTimersByTimeAsync(GAME_POLL_MS * 2);
    expect([counts(configured.ops), counts(noFolder.ops)]).toEqual([0, 0]);
    visibilityState = 'visible';
    await vi.advanceTimersByTimeAsync(GAME_POLL_MS);
    expect([counts(configured.ops), counts(noFolder.ops)]).toEqual([1, 0]);
    expect(configured.page.state.runningClients).toBe(1);
  });

  it('a failing check hides the note and is logged once, not at every poll', async () => {
    let answer: unknown = 1;
    const { page } = startPage({ ...signedIn, GetRunningGameClientCount: () => answer });
    await settle();
    expect(page.state.runningClients).toBe(1);
    answer = new Error('failed to check process: no /proc');
    await vi.advanceTimersByTimeAsync(GAME_POLL_MS * 3);
    expect(page.state.runningClients).toBe(0);
    expect(consoleLog.error.mock.calls.filter(([line]) => line === 'Failed to count game clients')).toHaveLength(1);
  });
});
