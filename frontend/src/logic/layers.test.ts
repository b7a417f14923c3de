import { describe, expect, it } from 'vitest';

import { openLayers } from './layers';
import { initialPageState, type PageState } from './state';

const state = (patch: Partial<PageState>): PageState => ({ ...initialPageState(), ...patch });

describe('overlays on show, bottom to top', () => {
  it.each<[string, Partial<PageState>, number, string[]]>([
    ['nothing open', {}, 0, []],
    ['login', { loginOpen: true }, 0, ['login']],
    ['folder only while signed in', { folderDialogOpen: true }, 0, []],
    ['settings over the folder', { folderDialogOpen: true, loggedIn: true, settingsOpen: true }, 0, ['folder', 'settings']],
    ['the quit question over the settings, under a launcher message', { settingsOpen: true, quitQuestionOpen: true }, 1, ['settings', 'quit', 'message']],
    ['a launcher message over everything', { loginOpen: true, processDialogOpen: true }, 1, ['login', 'process', 'message']],
    ['start-up error in place of the login', { startupError: 'Failed to load config: x', loginOpen: true }, 0, ['startup']],
    [
      'start-up error hides every other overlay, not the messages',
      { startupError: 'x', loginOpen: true, loggedIn: true, folderDialogOpen: true, settingsOpen: true },
      2,
      ['startup', 'message'],
    ],
    ['a closed launcher: its notice alone', { launcherClosed: true, startupError: 'x', loginOpen: true, settingsOpen: true }, 1, ['closed']],
  ])('%s', (_name, patch, messages, expected) => {
    expect(openLayers(state(patch), messages)).toEqual(expected);
  });

  it('a launcher quitting for its installer: its notice alone', () => {
    expect(openLayers(state({ settingsOpen: true }), 0, true)).toEqual(['closed']);
  });
});
