import { describe, expect, it } from 'vitest';

import { initialPageState } from './state';
import { createStore } from './store';
import { startsDrag } from '../drag';

describe('createStore', () => {
  it('applies patches and tells subscribers only about real changes', () => {
    const store = createStore(initialPageState());
    let calls = 0;
    const unsubscribe = store.subscribe(() => calls++);

    store.set({ statusError: 'Unable to open external link.' });
    store.set({ statusError: 'Unable to open external link.' }); // unchanged
    store.set((s) => ({ newsLoading: !s.newsLoading }));
    expect(calls).toBe(2);
    expect(store.get().statusError).toBe('Unable to open external link.');
    expect(store.get().newsLoading).toBe(false);
    expect(store.get().updateStatus).toBe('idle');

    unsubscribe();
    store.set({ loggedIn: true });
    expect(calls).toBe(2);
  });

  it('starts every page load from the same values', () => {
    const a = initialPageState();
    a.accounts.push({ id: '1', username: 'x' });
    expect(initialPageState().accounts).toEqual([]);
    expect(initialPageState()).toMatchObject({ canAddAccount: true, newsLoading: true, selectedNewsId: null });
  });
});

describe('startsDrag', () => {
  const on = (exempt: boolean) => ({ closest: () => (exempt ? {} : null) });
  it.each([
    ['primary button on the page', 0, on(false), true],
    ['primary button on a control', 0, on(true), false],
    ['secondary button', 2, on(false), false],
    ['middle button', 1, on(false), false],
    ['no target', 0, null, false],
    ['a target that is not an element', 0, {}, false],
  ])('%s', (_name, button, target, expected) => {
    expect(startsDrag({ button, target })).toBe(expected);
  });
});
