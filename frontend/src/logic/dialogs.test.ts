import { describe, expect, it } from 'vitest';

import { DialogQueue, LAUNCHER_UPDATE_TITLE, toShellDialog } from './dialogs';
import { fakeLauncher } from './testing';

describe('shell dialogs', () => {
  it.each([
    [{ id: 1, kind: 'question', title: 'T', message: 'M' }, { id: 1, kind: 'question', title: 'T', message: 'M' }],
    [{ id: 2, kind: 'error', title: 5 }, { id: 2, kind: 'error', title: '', message: '' }],
    [{ id: 1.5, kind: 'error' }, null],
    [{ id: '3', kind: 'error' }, null],
    [{ id: 3, kind: 'folder' }, null],
    ['text', null],
  ])('%j is read as %j', (payload, expected) => {
    expect(toShellDialog(payload)).toEqual(expected);
  });

  it('queues requests, shows the oldest first, and answers each by its id', async () => {
    const answered: [number, string][] = [];
    const fake = fakeLauncher({});
    const queue = new DialogQueue({ on: fake.launcher.on, answerDialog: async (id, b) => void answered.push([id, b]) });
    queue.listen();
    fake.emit('shell:dialog', { id: 7, kind: 'question', title: 'Update', message: 'Install?' });
    fake.emit('shell:dialog', { id: 8, kind: 'error', title: 'Error', message: 'x' });
    fake.emit('shell:dialog', { id: 7, kind: 'question', title: 'Update', message: 'Install?' });
    expect(queue.store.get().queue.map((d) => d.id)).toEqual([7, 8]);
    queue.answer(7, 'Yes');
    expect(queue.store.get().queue.map((d) => d.id)).toEqual([8]);
    expect(answered).toEqual([[7, 'Yes']]);
    // Sent again when the event stream reconnects before the answer has arrived: not shown again.
    fake.emit('shell:dialog', { id: 7, kind: 'question', title: 'Update', message: 'Install?' });
    expect(queue.store.get().queue.map((d) => d.id)).toEqual([8]);
  });

  it.each<[string, string, 'Yes' | 'No', boolean]>([
    ['Yes to the launcher update: the page says that it installs', LAUNCHER_UPDATE_TITLE, 'Yes', true],
    ['No to the launcher update', LAUNCHER_UPDATE_TITLE, 'No', false],
    ['Yes to another question', 'Close the game?', 'Yes', false],
  ])('%s', (_name, title, button, installing) => {
    const fake = fakeLauncher({});
    const queue = new DialogQueue({ on: fake.launcher.on, answerDialog: async () => {} });
    queue.listen();
    fake.emit('shell:dialog', { id: 1, kind: 'question', title, message: 'Install?' });
    queue.answer(1, button);
    expect(queue.store.get().installing).toBe(installing);
    // The installer did not start: the launcher says so, and the page is usable again.
    fake.emit('shell:dialog', { id: 2, kind: 'error', title: 'Update Failed', message: 'x' });
    expect(queue.store.get().installing).toBe(false);
  });
});
