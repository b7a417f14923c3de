import { describe, expect, it } from 'vitest';

import { REPORT_COPIED, REPORT_NOT_COPIED } from './support_report';
import { quietPageTests, settle, signedIn, startPage } from './testing';

quietPageTests({ fakeTimers: false });

describe('copy support report', () => {
  it('copies the launcher report as it is and says so', async () => {
    const { page } = startPage({ ...signedIn, GetSupportReport: 'Kestrune Launcher support report\n' });
    await settle();
    const written: string[] = [];
    const outcome = await page.support.copy(async (text) => {
      written.push(text);
    });
    expect(written).toEqual(['Kestrune Launcher support report\n']);
    expect(outcome).toEqual({ copied: true, text: REPORT_COPIED });
  });

  it.each([
    ['the launcher fails', new Error('configuration not initialized'), 'configuration not initialized'],
    ['the clipboard refuses', 'report', REPORT_NOT_COPIED],
  ])('%s: nothing is claimed copied', async (_name, answer, text) => {
    const { page } = startPage({ ...signedIn, GetSupportReport: answer });
    await settle();
    const outcome = await page.support.copy(() => Promise.reject(new Error('denied')));
    expect(outcome).toEqual({ copied: false, text });
  });
});
