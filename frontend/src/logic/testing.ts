// Test helpers for the page logic: a launcher that answers from a table, and a started page over it.

import { afterEach, beforeEach, type MockInstance, vi } from 'vitest';

import type { Launcher } from './context';
import { Page } from './page';
import { initialPageState } from './state';
import { createStore } from './store';

export type Answer = unknown | Error | (() => unknown);

// A launcher whose operations answer from a table (an Error rejects with its message) and whose
// events are delivered by hand.
export function fakeLauncher(answers: Record<string, Answer>) {
  const calls: [string, unknown[]][] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const launcher: Launcher = {
    call: async (op: string, ...args: unknown[]): Promise<never> => {
      calls.push([op, args]);
      await Promise.resolve();
      let answer = answers[op];
      if (typeof answer === 'function') answer = (answer as () => unknown)();
      if (answer instanceof Error) throw answer;
      if (answer === undefined) throw new Error(`unknown operation: ${op}`);
      return answer as never;
    },
    on: (name, cb) => {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name)!.add(cb);
      return () => handlers.get(name)?.delete(cb);
    },
    off: (...names) => names.forEach((n) => handlers.delete(n)),
    shell: {
      quit: async () => {},
      minimise: async () => {},
      inWindow: async () => answers['shell:window'] !== false,
      reload: async () => {},
      openURL: async () => {},
    },
  };
  const emit = (name: string, payload: unknown) => handlers.get(name)?.forEach((cb) => cb(payload));
  const ops = () => calls.map(([op]) => op);
  return { launcher, calls, ops, emit, handlers };
}

export const signedIn = {
  GetStartupError: '',
  HasAccounts: true,
  GetAccounts: [{ id: 'a1', username: 'demo', refresh_token: 'never-kept' }],
  GetActiveAccount: { id: 'a1', username: 'demo', refresh_token: 'never-kept' },
  CanAddAccount: true,
  GetGameFolderInfo: { current: '/games/k', suggested: '/opt/Game', configured: true },
  GetDebugEnabled: true,
  IsLogFileActive: true,
  GetDownloadSpeedLimit: 0,
  FetchNews: [],
  CheckForUpdates: { has_updates: true, total_files: 2, total_size: 2048 },
  GetUpdateStatus: 'idle',
};

export async function settle() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

export function startPage(answers: Record<string, Answer>) {
  const fake = fakeLauncher(answers);
  const page = new Page(createStore(initialPageState()), fake.launcher);
  page.start();
  return { page, ...fake };
}

// The set-up every page-logic test file shares: fake timers (unless asked otherwise) and a console
// whose error lines are caught instead of printed. `console.error` is the current test's spy.
export function quietPageTests({ fakeTimers = true } = {}): { readonly error: MockInstance } {
  let spy: MockInstance | null = null;
  beforeEach(() => {
    if (fakeTimers) vi.useFakeTimers();
    spy = vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => {
    if (fakeTimers) vi.useRealTimers();
    spy?.mockRestore();
    spy = null;
  });
  return {
    get error(): MockInstance {
      if (!spy) throw new Error('console.error is caught only while a test runs');
      return spy;
    },
  };
}
