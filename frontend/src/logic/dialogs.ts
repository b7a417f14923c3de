// Message boxes the launcher asks the page to draw where no native one can be shown (browser
// mode): the shell sends "shell:dialog" with {id, kind, title, message} and waits for the answer
// of that id. They queue up; the oldest is on show. The shell sends every open dialog again to a
// page that (re)connects, so an id on show or answered already is ignored.

import { LauncherEvent, type LauncherEventName } from '../events';
import { createStore, type Store } from './store';

export type DialogKind = 'question' | 'error';
export type DialogButton = 'Yes' | 'No' | 'Ok';

export interface ShellDialog {
  id: number;
  kind: DialogKind;
  title: string;
  message: string;
}

export interface DialogLauncher {
  on(name: LauncherEventName, callback: (payload: unknown) => void): () => void;
  answerDialog(id: number, button: DialogButton): Promise<void>;
}

// A well-formed request, or null for anything else (which is never answered: the launcher's own
// time-out or shut-down ends its wait).
export function toShellDialog(payload: unknown): ShellDialog | null {
  if (payload === null || typeof payload !== 'object') return null;
  const r = payload as Record<string, unknown>;
  if (typeof r.id !== 'number' || !Number.isInteger(r.id)) return null;
  if (r.kind !== 'question' && r.kind !== 'error') return null;
  return {
    id: r.id,
    kind: r.kind,
    title: typeof r.title === 'string' ? r.title : '',
    message: typeof r.message === 'string' ? r.message : '',
  };
}

// The launcher's question at start-up that offers a newer launcher: "Yes" starts its installer,
// and the launcher quits a moment later.
export const LAUNCHER_UPDATE_TITLE = 'Update Available';
export const INSTALLING_UPDATE = 'Installing the update; the launcher restarts when it is done.';

export function buttonsFor(kind: DialogKind): DialogButton[] {
  return kind === 'question' ? ['Yes', 'No'] : ['Ok'];
}

interface DialogState {
  queue: ShellDialog[];
  installing: boolean;
}

export class DialogQueue {
  // `installing`: "Yes" was answered to the launcher update; a launcher message that follows (the
  // installer did not start) ends it.
  readonly store: Store<DialogState> = createStore<DialogState>({ queue: [], installing: false });
  private readonly answered = new Set<number>();

  constructor(private readonly launcher: DialogLauncher) {}

  listen(): () => void {
    return this.launcher.on(LauncherEvent.shellDialog, (payload) => {
      const dialog = toShellDialog(payload);
      if (!dialog) {
        console.error('Ignored a malformed dialog request', payload);
        return;
      }
      if (this.answered.has(dialog.id) || this.store.get().queue.some((d) => d.id === dialog.id)) return;
      this.store.set((s) => ({ queue: [...s.queue, dialog], installing: false }));
    });
  }

  answer = (id: number, button: DialogButton): void => {
    this.answered.add(id);
    const dialog = this.store.get().queue.find((d) => d.id === id);
    const installing = button === 'Yes' && dialog?.kind === 'question' && dialog.title === LAUNCHER_UPDATE_TITLE;
    this.store.set((s) => ({ queue: s.queue.filter((d) => d.id !== id), installing: s.installing || installing }));
    this.launcher.answerDialog(id, button).catch((err: unknown) => console.error('Failed to answer dialog', err));
  };
}
