import { describe, expect, it } from 'vitest';

import { formatSpeedLimit, LOG_NEXT_LAUNCH, logWaitsForNextLaunch, parseSpeedLimit, REPAIR_OK, repairFinding, SPEED_LIMIT_HELP, speedLimitInputFrom } from './settings';
import type { SettingsControl } from './state';
import { quietPageTests, settle, signedIn, startPage } from './testing';

const consoleLog = quietPageTests({ fakeTimers: false });

describe('repair', () => {
  it.each([
    ['nothing found', { has_updates: false, total_files: 0, total_size: 0 }, 'No damaged files found'],
    ['one file', { has_updates: true, total_files: 1, total_size: 10 }, '1 file needs to be downloaded again'],
    ['several files', { has_updates: true, total_files: 29, total_size: 10 }, '29 files need to be downloaded again'],
  ])('%s: the outcome and what was found', async (_name, info, finding) => {
    const { page } = startPage({ ...signedIn, RepairGame: info });
    await settle();
    page.settings.openSettings();
    await page.settings.onRepair();
    expect(page.state).toMatchObject({ repairMessage: REPAIR_OK, repairing: false, gameUpdateInfo: info });
    expect(repairFinding(page.state.repairFound!)).toBe(finding);
  });

  it('a failed repair reports no finding, and the next opening of the settings forgets the last one', async () => {
    const answers: Record<string, unknown> = { ...signedIn, RepairGame: { has_updates: true, total_files: 3, total_size: 1 } };
    const { page } = startPage(answers);
    await settle();
    page.settings.openSettings();
    await page.settings.onRepair();
    expect(page.state.repairFound).toBe(3);
    page.settings.closeSettings();
    page.settings.openSettings();
    expect(page.state).toMatchObject({ repairMessage: null, repairFound: null });
    answers.RepairGame = new Error('repair check failed: offline');
    await page.settings.onRepair();
    expect(page.state).toMatchObject({ repairMessage: 'repair check failed: offline', repairFound: null });
  });
});

describe('logging switched on', () => {
  it('while it was off at start: the switch and "Open Log File" say that it starts with the next launch', async () => {
    const answers: Record<string, unknown> = { ...signedIn, GetDebugEnabled: false, IsLogFileActive: false, SetDebugEnabled: null, OpenLogFile: null };
    const { page, ops } = startPage(answers);
    await settle();
    expect(logWaitsForNextLaunch(page.state)).toBe(false);
    await page.settings.onToggleDebug();
    expect(page.state.debugEnabled).toBe(true);
    expect(logWaitsForNextLaunch(page.state)).toBe(true);
    await page.settings.onOpenLogFile();
    expect(ops()).not.toContain('OpenLogFile');
    expect(page.state.settingsErrors).toEqual({ log: LOG_NEXT_LAUNCH });
    // Switched off again: no note, and the log file (of earlier runs) opens.
    await page.settings.onToggleDebug();
    expect(logWaitsForNextLaunch(page.state)).toBe(false);
    await page.settings.onOpenLogFile();
    expect(ops()).toContain('OpenLogFile');
  });

  it('a first sign-in: the switch and the log file shown as they are when the settings open', async () => {
    const { page } = startPage({ ...signedIn, HasAccounts: false, GetDebugEnabled: true, IsLogFileActive: false });
    await settle();
    expect(page.state).toMatchObject({ debugEnabled: false, logFileActive: null });
    page.settings.openSettings();
    await settle();
    expect(page.state).toMatchObject({ debugEnabled: true, logFileActive: false });
  });

  it.each([
    ['on at start', true],
    // A launcher without the question says nothing beside the switch.
    ['not known', new Error('unknown operation: IsLogFileActive')],
  ])('a log that is %s opens at once', async (_name, active) => {
    const { page, ops } = startPage({ ...signedIn, IsLogFileActive: active, OpenLogFile: null });
    await settle();
    expect(logWaitsForNextLaunch(page.state)).toBe(false);
    await page.settings.onOpenLogFile();
    expect(ops()).toContain('OpenLogFile');
  });
});

describe('settings failures beside their controls', () => {
  const failing = {
    ...signedIn,
    UpdateGameFolderQuick: new Error('game folder cannot be empty'),
    OpenNostaleConfig: new Error('NtConfig.exe not found in the selected game folder'),
    KillGameProcess: new Error('failed to close game client (PID: 7): failed to open process: denied'),
    SetDebugEnabled: new Error('failed to save config: disk full'),
    OpenLogFile: new Error('log file not found'),
    OpenGameFolderDialog: new Error('no picker'),
  };
  type Act = (p: ReturnType<typeof startPage>['page']) => Promise<void>;
  it.each<[SettingsControl, Act, string]>([
    ['folder', (p) => p.settings.onSettingsSave(), 'game folder cannot be empty'],
    ['folder', (p) => p.folder.chooseFolder('settings'), 'Unable to open folder picker. Please enter the path manually.'],
    ['config', (p) => p.settings.onOpenConfig(), 'NtConfig.exe not found in the selected game folder'],
    ['kill', (p) => p.settings.onKillProcesses(), 'failed to close game client (PID: 7): failed to open process: denied'],
    ['debug', (p) => p.settings.onToggleDebug(), 'failed to save config: disk full'],
    ['log', (p) => p.settings.onOpenLogFile(), 'log file not found'],
  ])('%s: shown there, kept while another control fails, cleared when used again', async (control, act, text) => {
    const answers: Record<string, unknown> = { ...failing };
    const { page } = startPage(answers);
    await settle();
    page.settings.openSettings();
    await act(page);
    expect(page.state.settingsErrors).toEqual({ [control]: text });
    // Another control's failure leaves this one where it is.
    const other = control === 'log' ? () => page.settings.onOpenConfig() : () => page.settings.onOpenLogFile();
    await other();
    expect(page.state.settingsErrors[control]).toBe(text);
    expect(Object.keys(page.state.settingsErrors)).toHaveLength(2);
    // Used again and successful: its own failure goes, the other stays.
    Object.assign(answers, { UpdateGameFolderQuick: null, OpenNostaleConfig: null, KillGameProcess: null, SetDebugEnabled: null, OpenLogFile: null, OpenGameFolderDialog: '/games/new' });
    await act(page);
    expect(page.state.settingsErrors[control]).toBeUndefined();
    expect(Object.keys(page.state.settingsErrors)).toHaveLength(1);
    page.settings.closeSettings();
    expect(page.state.settingsErrors).toEqual({});
  });
});

describe('download speed limit', () => {
  it.each<[string, string, { bytes: number } | { error: string }]>([
    ['empty: none', '  ', { bytes: 0 }],
    ['"off": none', 'Off', { bytes: 0 }],
    ['zero: none', '0', { bytes: 0 }],
    ['whole MB/s', '4', { bytes: 4 * 1048576 }],
    ['decimal point', '1.5', { bytes: 1.5 * 1048576 }],
    ['decimal comma', '0,5', { bytes: 0.5 * 1048576 }],
    ['fraction rounded to a byte', '0.3', { bytes: 314573 }],
    ['the lowest', '1 KB', { bytes: 1024 }],
    ['below the lowest', '0.0009', { error: 'The limit must be at least 1 KB/s.' }],
    ['KB/s', '512 KB/s', { bytes: 524288 }],
    ['KB, lower case, no space', '2.5kb', { bytes: 2560 }],
    ['MB/s typed along', '4 MB/s', { bytes: 4 * 1048576 }],
    ['a unit that is none', '4 GBs', { error: SPEED_LIMIT_HELP }],
    ['above the highest', '20000', { error: 'The limit must be at most 10000 MB/s.' }],
    ['negative', '-1', { error: SPEED_LIMIT_HELP }],
    ['exponent', '1e3', { error: SPEED_LIMIT_HELP }],
  ])('%s: "%s"', (_name, text, want) => {
    expect(parseSpeedLimit(text)).toEqual(want);
  });

  it.each([
    [0, 'Off', ''],
    [4 * 1048576, '4 MB/s', '4'],
    [1.5 * 1048576, '1.5 MB/s', '1.5'],
    [1048576, '1 MB/s', '1'],
    [314573, '307.2 KB/s', '307.2 KB'],
    // Two decimals of MB/s would show these as "0 MB/s".
    [4096, '4 KB/s', '4 KB'],
    [1000, '1000 B/s', '1000 B'],
  ])('%i bytes per second shows as %s', (bytes, shown, field) => {
    expect(formatSpeedLimit(bytes)).toBe(shown);
    expect(speedLimitInputFrom(bytes)).toBe(field);
  });

  it('is asked when the settings open, applied through the launcher, and the field shows the limit in effect', async () => {
    const { page, calls, ops } = startPage({ ...signedIn, GetDownloadSpeedLimit: 2 * 1048576, SetDownloadSpeedLimit: null });
    await settle();
    expect(ops()).not.toContain('GetDownloadSpeedLimit');
    page.settings.openSettings();
    await settle();
    expect(page.state).toMatchObject({ speedLimit: 2 * 1048576, speedLimitInput: '2' });
    page.settings.setSpeedLimitInput(' 0,5 ');
    await page.settings.onApplySpeedLimit();
    expect(calls).toContainEqual(['SetDownloadSpeedLimit', [524288]]);
    expect(page.state).toMatchObject({ speedLimit: 524288, speedLimitInput: '512 KB', speedLimitSaving: false });

    // Text typed and not applied is replaced by the limit in effect at the next opening.
    page.settings.setSpeedLimitInput('9');
    page.settings.closeSettings();
    page.settings.openSettings();
    expect(page.state.speedLimitInput).toBe('512 KB');
    // The launcher's answer (the fake's table still says 2 MB/s) replaces it while nothing is typed;
    // text typed before the answer arrives is kept.
    await settle();
    expect(page.state).toMatchObject({ speedLimit: 2 * 1048576, speedLimitInput: '2' });
    page.settings.closeSettings();
    page.settings.openSettings();
    page.settings.setSpeedLimitInput('3');
    await settle();
    expect(page.state).toMatchObject({ speedLimit: 2 * 1048576, speedLimitInput: '3' });
    page.settings.setSpeedLimitInput('0.5');
    await page.settings.onApplySpeedLimit();

    page.settings.setSpeedLimitInput('');
    await page.settings.onApplySpeedLimit();
    expect(calls).toContainEqual(['SetDownloadSpeedLimit', [0]]);
    expect(page.state).toMatchObject({ speedLimit: 0, speedLimitInput: '' });
  });

  it.each([
    ['below what can be typed', 1000],
    ['whose KB/s text is rounded', 1500],
  ])('"Apply" on the untouched field of a stored limit %s keeps that limit', async (_name, stored) => {
    const { page, calls } = startPage({ ...signedIn, GetDownloadSpeedLimit: stored, SetDownloadSpeedLimit: null });
    await settle();
    page.settings.openSettings();
    await settle();
    expect(page.state.speedLimitInput).not.toBe('');
    await page.settings.onApplySpeedLimit();
    expect(page.state.settingsErrors).toEqual({});
    expect(calls).toContainEqual(['SetDownloadSpeedLimit', [stored]]);
    expect(page.state.speedLimit).toBe(stored);
  });

  it('a text that is no speed is refused beside the field without asking the launcher; a failed save keeps the limit', async () => {
    const answers: Record<string, unknown> = { ...signedIn, GetDownloadSpeedLimit: 1048576, SetDownloadSpeedLimit: new Error('failed to save configuration: disk full') };
    const { page, ops } = startPage(answers);
    await settle();
    page.settings.openSettings();
    await settle();
    page.settings.setSpeedLimitInput('fast');
    await page.settings.onApplySpeedLimit();
    expect(page.state.settingsErrors).toEqual({ limit: SPEED_LIMIT_HELP });
    expect(ops()).not.toContain('SetDownloadSpeedLimit');

    page.settings.setSpeedLimitInput('8');
    await page.settings.onApplySpeedLimit();
    expect(page.state.settingsErrors).toEqual({ limit: 'failed to save configuration: disk full' });
    expect(page.state).toMatchObject({ speedLimit: 1048576, speedLimitInput: '8', speedLimitSaving: false });
    expect(consoleLog.error).toHaveBeenCalledWith('Failed to set download speed limit', expect.any(Error));

    answers.SetDownloadSpeedLimit = null;
    await page.settings.onApplySpeedLimit();
    expect(page.state.settingsErrors).toEqual({});
    expect(page.state.speedLimit).toBe(8 * 1048576);
  });
});
