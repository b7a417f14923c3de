// What the page does: the start-up chain, the news load, the account poll, the update watcher and
// every action of the main screen and its overlays. It talks to the launcher only through the
// Launcher interface (the bridge) and keeps all its state in the one page store.
//
// Single-threaded like the page: answers arrive in any order on the script thread. After dispose()
// (the page goes away) no answer changes anything: every state change goes through set(), which
// checks the live flag, the poll and the delayed timers are cleared and the subscriptions removed.

import { headerLinks, websiteUrl } from '../config';
import { normaliseNews, reconcileSelection, stepSelection } from './news';
import {
  type FolderInfo,
  type PageState,
  type PageStore,
  toAccount,
  toAccounts,
  toFolderInfo,
  toProgress,
  toUpdateInfo,
} from './state';

export interface Launcher {
  call<T = unknown>(operation: string, ...args: unknown[]): Promise<T>;
  on(name: string, callback: (payload: unknown) => void): () => void;
  off(...names: string[]): void;
  readonly shell: {
    quit(): Promise<void>;
    minimise(): Promise<void>;
    reload(): Promise<void>;
    openURL(url: string): Promise<void>;
  };
}

export const POLL_INTERVAL_MS = 5000;
export const GAME_START_HOLD_MS = 5000;
const UPDATE_EVENTS = ['download_progress', 'update_status'] as const;

// The first of `current` and `suggested` that is not empty (after trimming, when asked).
function folderFrom(info: FolderInfo | null, trim: boolean): string {
  const first = [info?.current ?? '', info?.suggested ?? ''].find((f) => f.trim() !== '') ?? '';
  return trim ? first.trim() : first;
}

function message(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export class Page {
  private live = true;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private watcherRun = 0; // 0 while the watcher is stopped
  private unsubscribeStore: (() => void) | null = null;

  constructor(
    readonly store: PageStore,
    private readonly launcher: Launcher,
  ) {}

  get state(): PageState {
    return this.store.get();
  }

  // Runs the start-up sequence: the account chain and the news load side by side, the account
  // poll, and the update watcher whenever a game folder becomes configured.
  start(): void {
    let configured = this.state.folderConfigured;
    this.unsubscribeStore = this.store.subscribe(() => {
      const now = this.state.folderConfigured;
      if (now === configured) return;
      configured = now;
      if (now) this.startWatcher();
      else this.stopWatcher();
    });
    void this.loadStartupError();
    void this.accountChain();
    void this.loadNews();
    this.pollTimer = setInterval(() => void this.pollAccounts(), POLL_INTERVAL_MS);
  }

  dispose(): void {
    if (!this.live) return;
    this.live = false;
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.unsubscribeStore?.();
    this.stopWatcher();
  }

  private set(patch: Partial<PageState> | ((s: PageState) => Partial<PageState>)): void {
    if (this.live) this.store.set(patch);
  }

  private later(ms: number, fn: () => void): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (this.live) fn();
    }, ms);
    this.timers.add(t);
  }

  // ---- start-up and news

  // A launcher whose start-up stopped early (an unreadable config.json, a log that cannot be
  // opened) runs without services: the page then says why instead of offering a login that
  // cannot work. The text is the launcher's own.
  private async loadStartupError(): Promise<void> {
    try {
      const text = await this.launcher.call<unknown>('GetStartupError');
      if (typeof text === 'string' && text.trim() !== '') this.set({ startupError: text });
    } catch (err) {
      console.error('Failed to get start-up error', err);
    }
  }

  private async accountChain(): Promise<void> {
    const L = this.launcher;
    try {
      if (await L.call<boolean>('HasAccounts')) {
        await this.loadAccounts();
      } else {
        this.set({ loginOpen: true, loggedIn: false });
      }
    } catch (err) {
      console.error('Failed to check accounts', err);
      this.set({ loginOpen: true, loggedIn: false });
    }
    try {
      if ((await L.call<boolean>('HasAccounts')) !== true) return;
    } catch {
      return;
    }
    await this.fetchFolderInfoAtStart();
    try {
      const enabled = await L.call<boolean>('GetDebugEnabled');
      this.set({ debugEnabled: enabled === true });
    } catch (err) {
      console.error('Failed to get debug state', err);
    }
  }

  private async fetchFolderInfoAtStart(): Promise<void> {
    try {
      this.applyFolderInfo(toFolderInfo(await this.launcher.call('GetGameFolderInfo')));
    } catch (err) {
      console.error('Failed to determine game folder', err);
      this.set({ folderDialogError: 'Unable to determine game folder. Please set it manually.', folderDialogOpen: true });
    }
  }

  // Takes a folder answer at start-up or after a login: a configured folder is used, otherwise
  // the game folder overlay asks for one.
  private applyFolderInfo(info: FolderInfo): void {
    const input = folderFrom(info, true);
    if (info.configured && input !== '') {
      this.set({ folderInfo: info, folderInput: input, folderConfigured: true });
    } else {
      this.set({ folderInfo: info, folderInput: input, folderDialogOpen: true });
    }
  }

  async loadNews(): Promise<void> {
    this.set({ newsLoading: true, newsError: null });
    try {
      const items = normaliseNews(await this.launcher.call('FetchNews'));
      this.set({ newsItems: items, selectedNewsId: reconcileSelection(items, null) });
    } catch (err) {
      console.error('Failed to load news', err);
      this.set({ newsItems: [], selectedNewsId: null, newsError: 'Failed to load news. Please try again later.' });
    }
    this.set({ newsLoading: false });
  }

  stepNews = (delta: number): void => {
    this.set((s) => ({ selectedNewsId: stepSelection(s.newsItems, s.selectedNewsId, delta) }));
  };

  openNews = (id: number): void => {
    this.launcher.shell
      .openURL(`${websiteUrl}/news/${id}`)
      .catch((err: unknown) => console.error('Failed to open news article', err));
  };

  // ---- header

  openLink = (label: string): void => {
    const link = headerLinks.find((l) => l.label === label);
    if (!link) return;
    this.launcher.shell.openURL(link.url).catch((err: unknown) => {
      console.error('Failed to open external URL', err);
      this.set({ statusError: 'Unable to open external link.' });
    });
  };

  minimise = (): void => {
    this.launcher.shell.minimise().catch((err: unknown) => console.error('Failed to minimise window', err));
  };

  quit = (): void => {
    this.launcher.shell.quit().catch((err: unknown) => console.error('Failed to quit application', err));
  };

  // ---- accounts

  async loadAccounts(): Promise<void> {
    const L = this.launcher;
    try {
      const accounts = toAccounts(await L.call('GetAccounts'));
      const active = toAccount(await L.call('GetActiveAccount'));
      const canAdd = (await L.call<boolean>('CanAddAccount')) === true;
      this.set({ accounts, activeAccount: active, canAddAccount: canAdd, loggedIn: active !== null });
    } catch (err) {
      console.error('Failed to load accounts', err);
      this.set({ loggedIn: false, activeAccount: null, accounts: [] });
    }
  }

  onLogin = async (username: string, password: string): Promise<void> => {
    if (username.trim() === '' || password.trim() === '' || this.state.loginLoading) return;
    this.set({ loginLoading: true, loginError: null });
    try {
      await this.launcher.call('Login', username.trim(), password);
      await this.loadAccounts();
      this.set({ loginOpen: false, loginError: null });
      this.applyFolderInfo(toFolderInfo(await this.launcher.call('GetGameFolderInfo')));
    } catch (err) {
      console.error('Login failed', err);
      this.set({ loginError: message(err) });
    } finally {
      this.set({ loginLoading: false });
    }
  };

  onSwitchAccount = async (id: string): Promise<void> => {
    try {
      await this.launcher.call('SwitchAccount', id);
      await this.loadAccounts();
    } catch (err) {
      console.error('Failed to switch account', err);
      this.set({ statusError: message(err) });
    }
  };

  onAddAccount = (): void => {
    this.set({ loginError: null, loginOpen: true });
  };

  onLogout = async (id: string): Promise<void> => {
    try {
      await this.launcher.call('Logout', id);
      await this.loadAccounts();
      if ((await this.launcher.call<boolean>('HasAccounts')) !== true) this.set({ loginOpen: true });
    } catch (err) {
      console.error('Failed to logout', err);
      this.set({ statusError: message(err) });
    }
  };

  // Notices when the last account has gone (signed out elsewhere, or dropped at start-up).
  async pollAccounts(): Promise<void> {
    try {
      if ((await this.launcher.call<boolean>('HasAccounts')) === false) {
        this.set({ loggedIn: false, activeAccount: null, accounts: [], loginOpen: true, folderConfigured: false });
      }
    } catch (err) {
      console.error('Failed to check account status', err);
    }
  }

  // ---- update watcher and the primary button

  private startWatcher(): void {
    const run = ++this.watcherRun;
    const current = () => this.live && this.watcherRun === run;
    this.launcher.on('download_progress', (payload) => {
      const progress = toProgress(payload);
      if (current() && progress) this.set({ lastProgress: progress, actionBusy: false });
    });
    this.launcher.on('update_status', (payload) => {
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

  async runUpdateCheck(): Promise<void> {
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
        if ((await L.call<boolean>('CheckGameProcessRunning')) === true) {
          this.set({ processName: 'NostaleClientX.exe', processDialogOpen: true, actionBusy: false });
          return;
        }
        this.set({ checking: true });
        await L.call('StartUpdate');
      } else {
        await L.call('StartGame');
        this.later(GAME_START_HOLD_MS, () => this.set({ actionBusy: false }));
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

  // ---- game folder and settings

  setFolderInput = (text: string): void => {
    this.set({ folderInput: text });
  };

  chooseFolder = async (overlay: 'folder' | 'settings'): Promise<void> => {
    const s = this.state;
    const start = [s.folderInput, s.folderInfo?.current ?? '', s.folderInfo?.suggested ?? ''].find((f) => f !== '');
    const errorKey = overlay === 'folder' ? 'folderDialogError' : 'settingsError';
    try {
      const chosen = await this.launcher.call('OpenGameFolderDialog', (start ?? '').trim());
      if (typeof chosen === 'string' && chosen !== '') this.set({ folderInput: chosen, [errorKey]: null });
    } catch (err) {
      console.error('Failed to open directory picker', err);
      this.set({ [errorKey]: 'Unable to open folder picker. Please enter the path manually.' });
    }
  };

  onFolderContinue = async (): Promise<void> => {
    if (this.state.folderSaving || this.state.folderInput.trim() === '') return;
    this.set({ folderDialogError: null, folderSaving: true });
    const L = this.launcher;
    try {
      const info = toUpdateInfo(await L.call('UpdateGameFolder', this.state.folderInput.trim()));
      this.set({ gameUpdateInfo: info, lastProgress: null, statusError: null });
      this.set({ updateStatus: String(await L.call('GetUpdateStatus')) });
      const folder = toFolderInfo(await L.call('GetGameFolderInfo'));
      this.set({ folderInfo: folder, folderInput: folderFrom(folder, false) });
      this.set({ folderConfigured: true, folderDialogOpen: false, statusError: null });
    } catch (err) {
      console.error('Failed to update game folder', err);
      this.set({ folderDialogError: message(err) });
    } finally {
      this.set({ folderSaving: false });
    }
  };

  openSettings = (): void => {
    this.set((s) => ({
      folderInput: folderFrom(s.folderInfo, true),
      settingsError: null,
      repairMessage: null,
      settingsOpen: true,
    }));
  };

  closeSettings = (): void => {
    this.set({ settingsOpen: false, settingsError: null });
  };

  // A saved folder reloads the page, so every piece of state starts again from it.
  onSettingsSave = async (): Promise<void> => {
    if (this.state.settingsSaving || this.state.folderInput.trim() === '') return;
    this.set({ settingsError: null, settingsSaving: true });
    try {
      await this.launcher.call('UpdateGameFolderQuick', this.state.folderInput.trim());
    } catch (err) {
      console.error('Failed to update game folder', err);
      this.set({ settingsError: message(err), settingsSaving: false });
      return;
    }
    try {
      await this.launcher.shell.reload();
    } catch (err) {
      console.error('Failed to reload page', err);
      this.set({ settingsError: message(err), settingsSaving: false });
    }
  };

  onRepair = async (): Promise<void> => {
    const s = this.state;
    if (s.checking || s.repairing || !s.folderConfigured || s.updateStatus === 'downloading') return;
    this.set({ statusError: null, repairMessage: null, repairing: true });
    try {
      this.set({ gameUpdateInfo: toUpdateInfo(await this.launcher.call('RepairGame')) });
      this.set({ updateStatus: String(await this.launcher.call('GetUpdateStatus')) });
      this.set({ repairMessage: 'Integrity check completed successfully.' });
    } catch (err) {
      console.error('Repair failed', err);
      this.set({ statusError: message(err), repairMessage: message(err) });
    } finally {
      this.set({ repairing: false });
    }
  };

  onOpenConfig = async (): Promise<void> => {
    this.set({ settingsError: null });
    try {
      await this.launcher.call('OpenNostaleConfig');
      this.set({ repairMessage: 'NosTale Config launched.' });
    } catch (err) {
      console.error('Failed to launch NtConfig.exe', err);
      this.set({ settingsError: message(err) });
    }
  };

  onKillProcesses = async (): Promise<void> => {
    if (this.state.killingProcesses) return;
    this.set({ killingProcesses: true, settingsError: null });
    try {
      await this.launcher.call('KillGameProcess');
      this.set({ repairMessage: 'All game processes have been closed.' });
    } catch (err) {
      console.error('Failed to kill game processes', err);
      this.set({ settingsError: message(err) });
    } finally {
      this.set({ killingProcesses: false });
    }
  };

  onToggleDebug = async (): Promise<void> => {
    const wanted = !this.state.debugEnabled;
    try {
      await this.launcher.call('SetDebugEnabled', wanted);
      this.set({ debugEnabled: wanted });
    } catch (err) {
      console.error('Failed to toggle debug logging', err);
      this.set({ settingsError: message(err) });
    }
  };

  onOpenLogFile = async (): Promise<void> => {
    try {
      await this.launcher.call('OpenLogFile');
    } catch (err) {
      console.error('Failed to open log file', err);
      this.set({ settingsError: message(err) });
    }
  };
}
