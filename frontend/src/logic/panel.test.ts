import { describe, expect, it } from 'vitest';

import {
  buttonDisabled,
  buttonLabel,
  leftDetail,
  type PanelState,
  progressComplete,
  progressPercent,
  rightDetail,
  statusText,
} from './panel';
import type { FileProgress } from './state';

const GB = 1073741824;

function panel(over: Partial<PanelState> = {}): PanelState {
  return {
    folderKnown: true,
    folderConfigured: true,
    statusError: null,
    repairing: false,
    checking: false,
    actionBusy: false,
    updateStatus: 'idle',
    gameUpdateInfo: null,
    lastProgress: null,
    updateDone: false,
    ...over,
  };
}

function progress(over: Partial<FileProgress> = {}): FileProgress {
  return {
    file_name: 'data/NSgtdData.NOS',
    file_index: 3,
    total_files: 12,
    downloaded_bytes: 512 * 1048576,
    total_bytes: GB,
    speed: 2.35 * 1048576,
    eta: 125,
    stalled: false,
    attempt: 1,
    ...over,
  };
}

const updates = { has_updates: true, total_files: 12, total_size: 1.25 * GB };
const upToDate = { has_updates: false, total_files: 0, total_size: 0 };

describe('statusText', () => {
  it.each<[string, Partial<PanelState>, string]>([
    ['no folder wins over everything', { folderConfigured: false, statusError: 'x', checking: true }, 'Select your game folder to begin.'],
    // Before the launcher has said whether a folder is set, no guess.
    ['the folder not known yet', { folderKnown: false, folderConfigured: false, checking: true }, ''],
    ['a folder set before it was asked (a login)', { folderKnown: false, gameUpdateInfo: updates }, '12 files ready - 1.25 GB download'],
    ['an error', { statusError: 'boom', repairing: true }, 'An error occurred. See details below.'],
    ['repairing', { repairing: true, checking: true }, 'Verifying installation files...'],
    ['checking', { checking: true, updateStatus: 'downloading' }, 'Communicating with patch servers...'],
    ['downloading', { updateStatus: 'downloading', gameUpdateInfo: updates }, 'Updating game files...'],
    ['finalizing', { updateStatus: 'finalizing' }, 'Finalizing update...'],
    ['paused', { updateStatus: 'paused' }, 'Update paused. Resume to continue downloading.'],
    ['completed', { updateStatus: 'completed', gameUpdateInfo: updates }, 'Update complete. You are ready to launch.'],
    ['updates found', { gameUpdateInfo: updates }, '12 files ready - 1.25 GB download'],
    ['one file found', { gameUpdateInfo: { ...updates, total_files: 1, total_size: 2048 } }, '1 file ready - 2.0 KB download'],
    [
      'stalled on a first try',
      { updateStatus: 'downloading', lastProgress: progress({ stalled: true, speed: 0, attempt: 1 }) },
      'Connection to the server lost. Trying again (try 1 of 4)...',
    ],
    [
      'stalled on a retry',
      { updateStatus: 'downloading', lastProgress: progress({ stalled: true, speed: 0, attempt: 3 }) },
      'Connection to the server lost. Trying again (try 3 of 4)...',
    ],
    // A pause ends the transfer on purpose: the last record's stall is no longer news.
    ['paused after a stall', { updateStatus: 'paused', lastProgress: progress({ stalled: true }) }, 'Update paused. Resume to continue downloading.'],
    ['an error wins over a stall', { statusError: 'boom', updateStatus: 'downloading', lastProgress: progress({ stalled: true }) }, 'An error occurred. See details below.'],
    ['up to date', { gameUpdateInfo: upToDate }, 'Game is up to date.'],
    ['nothing known yet', {}, 'Checking for updates...'],
    ['an unknown status falls through', { updateStatus: 'unknown', gameUpdateInfo: upToDate }, 'Game is up to date.'],
  ])('%s', (_name, over, text) => {
    expect(statusText(panel(over))).toBe(text);
  });
});

describe('primary button', () => {
  it.each<[string, Partial<PanelState>, string, boolean]>([
    ['checking', { checking: true, updateStatus: 'downloading' }, 'Working...', true],
    ['downloading before any progress', { updateStatus: 'downloading' }, 'Pause Update', true],
    ['downloading with progress', { updateStatus: 'downloading', lastProgress: progress() }, 'Pause Update', false],
    ['downloading while a pause is asked', { updateStatus: 'downloading', lastProgress: progress(), actionBusy: true }, 'Pause Update', true],
    ['finalizing', { updateStatus: 'finalizing' }, 'Finalizing...', true],
    ['paused', { updateStatus: 'paused' }, 'Resume Update', false],
    ['completed, even with updates known', { updateStatus: 'completed', gameUpdateInfo: updates }, 'Launch Game', false],
    ['updates found', { gameUpdateInfo: updates }, 'Start Update', false],
    ['up to date', { gameUpdateInfo: upToDate }, 'Launch Game', false],
    ['no information', {}, 'Launch Game', false],
    ['repairing', { repairing: true, gameUpdateInfo: updates }, 'Start Update', true],
    ['no folder: enabled, it asks for one', { folderConfigured: false }, 'Launch Game', false],
  ])('%s', (_name, over, label, disabled) => {
    expect([buttonLabel(panel(over)), buttonDisabled(panel(over))]).toEqual([label, disabled]);
  });
});

describe('progressPercent', () => {
  it.each<[string, Partial<PanelState>, number]>([
    ['half way', { lastProgress: progress({ downloaded_bytes: 50, total_bytes: 100 }) }, 50],
    ['a half rounds up', { lastProgress: progress({ downloaded_bytes: 5, total_bytes: 1000 }) }, 1],
    ['just below a half rounds down', { lastProgress: progress({ downloaded_bytes: 4, total_bytes: 1000 }) }, 0],
    ['more than the total stops at 100', { lastProgress: progress({ downloaded_bytes: 150, total_bytes: 100 }) }, 100],
    ['a zero total', { lastProgress: progress({ total_bytes: 0 }) }, 0],
    ['a zero total once completed', { lastProgress: progress({ total_bytes: 0 }), updateStatus: 'completed' }, 100],
    ['completed without progress', { updateStatus: 'completed' }, 100],
    ['nothing', {}, 0],
    // From the rescan until the next run starts the bar stays full, in green once the files are in place.
    ['finalizing', { updateStatus: 'finalizing', updateDone: true }, 100],
    ['the check after a completion', { updateStatus: 'completed', updateDone: true, checking: true }, 100],
    ['up to date after a run', { updateStatus: 'idle', updateDone: true, gameUpdateInfo: upToDate }, 100],
  ])('%s', (_name, over, percent) => {
    expect(progressPercent(panel(over))).toBe(percent);
  });

  it.each<[string, Partial<PanelState>, boolean]>([
    ['finalizing: blue', { updateStatus: 'finalizing', updateDone: true }, false],
    ['completed: green', { updateStatus: 'completed', updateDone: true }, true],
    ['after the check: still green', { updateStatus: 'idle', updateDone: true }, true],
    ['no run', { updateStatus: 'idle', gameUpdateInfo: upToDate }, false],
  ])('fill colour %s', (_name, over, complete) => {
    expect(progressComplete(panel(over))).toBe(complete);
  });
});

describe('detail line', () => {
  it.each<[string, Partial<PanelState>, string, string]>([
    ['finalizing hides both', { updateStatus: 'finalizing', lastProgress: progress() }, '', ''],
    [
      'progress',
      { updateStatus: 'downloading', lastProgress: progress() },
      'File 3/12 \u2022 data/NSgtdData.NOS',
      '512.00 MB / 1.00 GB \u2022 2.35 MB/s \u2022 ETA: 2 min 5 sec',
    ],
    [
      'no file name, no speed, no time left',
      { updateStatus: 'downloading', lastProgress: progress({ file_name: '', speed: 0, eta: 0 }) },
      'File 3/12 \u2022 Current file',
      '512.00 MB / 1.00 GB \u2022 Calculating...',
    ],
    ['updates pending', { gameUpdateInfo: updates }, '12 files pending \u2022 1.25 GB', ''],
    ['one file pending', { gameUpdateInfo: { ...updates, total_files: 1 } }, '1 file pending \u2022 1.25 GB', ''],
    [
      'stalled: no speed and no time left from before the stall',
      { updateStatus: 'downloading', lastProgress: progress({ stalled: true, speed: 0, eta: 40, attempt: 2 }) },
      'File 3/12 \u2022 data/NSgtdData.NOS',
      '512.00 MB / 1.00 GB \u2022 0 B/s \u2022 Connection lost',
    ],
    ['completed', { updateStatus: 'completed' }, 'All files updated', 'Ready'],
    // The run made the earlier check's figures stale: none of them beside "Ready".
    ['checking after a completion', { updateStatus: 'completed', checking: true, gameUpdateInfo: updates }, 'All files updated', 'Ready'],
    [
      'paused: the sizes, no speed or time left',
      { updateStatus: 'paused', lastProgress: progress() },
      'File 3/12 \u2022 data/NSgtdData.NOS',
      '512.00 MB / 1.00 GB \u2022 Paused',
    ],
    ['paused without progress', { updateStatus: 'paused' }, 'No pending downloads', 'Paused'],
    ['started, no progress yet', { updateStatus: 'downloading' }, 'No pending downloads', 'Preparing...'],
    ['idle', { gameUpdateInfo: upToDate }, 'No pending downloads', ''],
  ])('%s', (_name, over, left, right) => {
    expect([leftDetail(panel(over)), rightDetail(panel(over))]).toEqual([left, right]);
  });
});
