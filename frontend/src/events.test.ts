import { describe, expect, it } from 'vitest';

import { LauncherEvent } from './events';

// The launcher's sources outside its tests, by path.
const launcherSources = import.meta.glob<string>(['../../src/**/*.cpp', '!../../src/**/*_test.cpp'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

describe('launcher events', () => {
  it.each(Object.values(LauncherEvent))('"%s" is sent by the launcher', (name) => {
    const senders = Object.keys(launcherSources).filter((path) => launcherSources[path]!.includes(`"${name}"`));
    expect(senders).not.toEqual([]);
  });
});
