import { describe, expect, it } from 'vitest';

import { REPAIR_OK, repairFinding } from './settings';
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
