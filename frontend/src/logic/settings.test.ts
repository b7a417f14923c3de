import { describe, expect, it } from 'vitest';

import { REPAIR_OK, repairFinding } from './settings';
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
