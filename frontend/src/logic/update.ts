// The game update: the watcher that follows the launcher's update events while a game folder is
// configured, the update check, the status bar's primary button and the dialog that asks to close
// a running game client before an update.

import { LauncherEvent } from '../events';
import { Controller, message } from './context';
import { toProgress, toRunFailure, toUpdateInfo, UNKNOWN_FAILURE } from './state';

export const GAME_START_HOLD_MS = 5000;
// How long "Update complete. You are ready to launch." stays before the check that follows.
export const COMPLETION_HOLD_MS = 4000;

const UPDATE_EVENTS = [LauncherEvent.downloadProgress, LauncherEvent.updateStatus] as const;

export class UpdateController extends Controller {
  private watcherRun = 0; // 0 while the watcher is stopped
  private unsubscribeStore: (() => void) | null = null;
  // Why the current run failed, from its last progress record; the "error" status that follows
  // shows it.
  private failure: string | null = null;
  // The failure the status bar shows for the last failed run, until a new run starts.
  private shownFailure: string | null = null;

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
      if (current()) this.onProgress(payload);
    });
    this.launcher.on(LauncherEvent.updateStatus, (payload) => {
      if (current() && typeof payload === 'string') this.onUpdateStatus(payload, current);
    });
    void this.runUpdateCheck();
  }

  private stopWatcher(): void {
    if (this.watcherRun === 0) return;
    this.watcherRun = 0;
    this.launcher.off(...UPDATE_EVENTS);
  }

  private onProgress(payload: unknown): void {
    const failure = toRunFailure(payload);
    if (failure !== null) {
      this.failure = failure;
      return;
    }
    // While the folder is rescanned the launcher keeps repeating the run's last record; a new run
    // announces itself with "downloading" before its first record.
    const status = this.state.updateStatus;
    if (status === 'finalizing' || status === 'completed' || status === 'error') return;
    const progress = toProgress(payload);
    if (progress) this.set({ lastProgress: progress, actionBusy: false, updateDone: false });
  }

  private onUpdateStatus(status: string, current: () => boolean): void {
    this.set({ updateStatus: status });
    switch (status) {
      case 'downloading':
        this.failure = null;
        this.set((s) => ({ updateDone: false, statusError: s.statusError === this.shownFailure ? null : s.statusError }));
        this.shownFailure = null;
        break;
      case 'finalizing':
        this.set({ actionBusy: true, lastProgress: null, updateDone: true });
        break;
      // The completion stays on show for a moment before the check that follows replaces it;
      // meanwhile "Launch Game" starts the game.
      case 'completed':
        this.set({ lastProgress: null, updateDone: true, actionBusy: false });
        this.context.later(COMPLETION_HOLD_MS, () => {
          if (current() && this.state.updateStatus === 'completed') void this.runUpdateCheck();
        });
        break;
      case 'paused':
        this.set({ actionBusy: false });
        break;
      // The failed file and the launcher's reason go to the status bar; the figures of the run
      // are dropped, and the button offers the update again. A run that fails before its first
      // progress event would otherwise leave the button disabled until the page reloads.
      case 'error':
        this.shownFailure = this.failure ?? UNKNOWN_FAILURE;
        this.failure = null;
        this.set({ actionBusy: false, lastProgress: null, updateDone: false, statusError: this.shownFailure });
        // Some files of the run are in place by now: the counts of the check before it are not
        // what is left. The failure stays on show through the check.
        void this.runUpdateCheck({ keepError: true });
        break;
    }
  }

  private async runUpdateCheck({ keepError = false } = {}): Promise<void> {
    if (!this.state.folderConfigured) return;
    this.set((s) => ({ checking: true, statusError: keepError ? s.statusError : null }));
    try {
      const info = toUpdateInfo(await this.launcher.call('CheckForUpdates'));
      this.set({ gameUpdateInfo: info });
      this.set({ updateStatus: String(await this.launcher.call('GetUpdateStatus')) });
    } catch (err) {
      console.error('Failed to check for updates', err);
      // A failed run's reason says more than the check after it.
      if (!keepError) this.set({ statusError: message(err) });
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
      } else if (s.updateStatus !== 'completed' && s.gameUpdateInfo?.has_updates) {
        if ((await L.call('CheckGameProcessRunning')) === true) {
          this.set({ processName: 'NostaleClientX.exe', processDialogOpen: true, actionBusy: false });
          return;
        }
        this.set({ checking: true });
        await L.call('StartUpdate');
      } else {
        // Also right after a completion, before the check that follows: the button reads
        // "Launch Game" then.
        await L.call('StartGame');
        this.context.gameClientsChanged();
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
      this.context.gameClientsChanged();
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
