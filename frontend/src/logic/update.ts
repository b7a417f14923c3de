// The game update: the watcher that follows the launcher's update events while a game folder is
// configured, the update check, the status bar's primary button and the dialog that asks to close
// a running game client before an update.

import { LauncherEvent } from '../events';
import { Controller, message } from './context';
import { toProgress, toUpdateInfo } from './state';

export const GAME_START_HOLD_MS = 5000;
const UPDATE_EVENTS = [LauncherEvent.downloadProgress, LauncherEvent.updateStatus] as const;

export class UpdateController extends Controller {
  private watcherRun = 0; // 0 while the watcher is stopped
  private unsubscribeStore: (() => void) | null = null;

  // Runs the watcher whenever a game folder becomes configured, and stops it when none is.
  start(): void {
    let configured = this.state.folderConfigured;
    this.unsubscribeStore = this.context.store.subscribe(() => {
      const now = this.state.folderConfigured;
      if (now === configured) return;
      configured = now;
      if (now) this.startWatcher();
      else this.stopWatcher();
    });
  }

  dispose(): void {
    this.unsubscribeStore?.();
    this.stopWatcher();
  }

  private startWatcher(): void {
    const run = ++this.watcherRun;
    const current = () => this.context.live && this.watcherRun === run;
    this.launcher.on(LauncherEvent.downloadProgress, (payload) => {
      const progress = toProgress(payload);
      if (current() && progress) this.set({ lastProgress: progress, actionBusy: false });
    });
    this.launcher.on(LauncherEvent.updateStatus, (payload) => {
      if (current() && typeof payload === 'string') void this.onUpdateStatus(payload, current);
    });
    void this.runUpdateCheck();
  }

  private stopWatcher(): void {
    if (this.watcherRun === 0) return;
    this.watcherRun = 0;
    this.launcher.off(...UPDATE_EVENTS);
  }

  private async onUpdateStatus(status: string, current: () => boolean): Promise<void> {
    this.set({ updateStatus: status });
    switch (status) {
      case 'finalizing':
        this.set({ actionBusy: true, lastProgress: null });
        break;
      case 'completed':
        this.set({ lastProgress: null });
        await this.runUpdateCheck();
        if (current()) this.set({ actionBusy: false });
        break;
      // A run that fails before its first progress event would otherwise leave the button
      // disabled until the page reloads.
      case 'paused':
      case 'error':
        this.set({ actionBusy: false });
        break;
    }
  }

  private async runUpdateCheck(): Promise<void> {
    if (!this.state.folderConfigured) return;
    this.set({ checking: true, statusError: null });
    try {
      const info = toUpdateInfo(await this.launcher.call('CheckForUpdates'));
      this.set({ gameUpdateInfo: info });
      this.set({ updateStatus: String(await this.launcher.call('GetUpdateStatus')) });
    } catch (err) {
      console.error('Failed to check for updates', err);
      this.set({ statusError: message(err) });
    } finally {
      this.set({ checking: false });
    }
  }

  onPrimary = async (): Promise<void> => {
    const s = this.state;
    if (!s.folderConfigured) {
      this.set({ folderDialogError: 'Please select your game folder before continuing.', folderDialogOpen: true });
      return;
    }
    if (s.checking || s.repairing || s.actionBusy) return;
    this.set({ statusError: null, actionBusy: true });
    const L = this.launcher;
    try {
      if (s.updateStatus === 'downloading') {
        await L.call('PauseUpdate');
      } else if (s.updateStatus === 'paused') {
        await L.call('ResumeUpdate');
      } else if (s.gameUpdateInfo?.has_updates) {
        if ((await L.call('CheckGameProcessRunning')) === true) {
          this.set({ processName: 'NostaleClientX.exe', processDialogOpen: true, actionBusy: false });
          return;
        }
        this.set({ checking: true });
        await L.call('StartUpdate');
      } else {
        await L.call('StartGame');
        this.context.later(GAME_START_HOLD_MS, () => this.set({ actionBusy: false }));
      }
    } catch (err) {
      console.error('Primary action failed', err);
      this.set({ statusError: message(err), actionBusy: false });
    } finally {
      this.set({ checking: false });
    }
  };

  onProcessCancel = (): void => {
    this.set({ processDialogOpen: false, actionBusy: false });
  };

  onProcessCloseAndUpdate = async (): Promise<void> => {
    this.set({ processDialogOpen: false, actionBusy: true, statusError: null });
    try {
      await this.launcher.call('KillGameProcess');
      this.set({ checking: true });
      await this.launcher.call('StartUpdate');
    } catch (err) {
      console.error('Failed to kill process and start update', err);
      this.set({ statusError: message(err), actionBusy: false });
    } finally {
      this.set({ checking: false });
    }
  };
}
