// The page state shared by the main screen and its overlays. It lives in the page only, starts
// from these values at every page load and is never stored.

import type { Store } from './store';

export interface Account {
  id: string;
  username: string;
  // Its stored sign-in cannot be read on this computer: choosing it asks for the password again.
  needsSignIn?: true;
}

export interface UpdateInfo {
  has_updates: boolean;
  total_files: number;
  total_size: number;
}

// The payload of "download_progress" as far as the page reads it.
export interface FileProgress {
  file_name: string;
  file_index: number;
  total_files: number;
  downloaded_bytes: number;
  total_bytes: number;
  speed: number;
  eta: number;
  // Nothing has arrived for a while (the speed is then 0), and the highest try, 1 to 4, among
  // the files in flight.
  stalled: boolean;
  attempt: number;
}

export interface FolderInfo {
  current: string;
  suggested: string;
  configured: boolean;
}

export interface NewsItem {
  id: number;
  title: string;
  imageUrl: string;
  createdAt: string;
}

// The controls of the settings overlay whose failures are shown beside them.
export type SettingsControl = 'folder' | 'config' | 'kill' | 'debug' | 'log' | 'limit';
export type SettingsErrors = Partial<Record<SettingsControl, string>>;

export interface PageState {
  // Why the launcher's start-up failed (it then runs without services); none when it started.
  startupError: string | null;
  // Whether the page is in the launcher's own window (false: a browser tab); none until known.
  inWindow: boolean | null;
  // The launcher has ended (quit from the page, or gone from under a browser tab).
  launcherClosed: boolean;
  loggedIn: boolean;
  loginOpen: boolean;
  loginLoading: boolean;
  loginError: string | null;
  // The user name the login opens with (the account that needs a new sign-in), or ''.
  loginUsername: string;
  activeAccount: Account | null;
  accounts: Account[];
  canAddAccount: boolean;
  gameUpdateInfo: UpdateInfo | null;
  updateStatus: string;
  lastProgress: FileProgress | null;
  // The last run got past its last file ("finalizing") and no run has started since: the bar
  // stays full, also after the check that follows.
  updateDone: boolean;
  statusError: string | null;
  checking: boolean;
  actionBusy: boolean;
  processDialogOpen: boolean;
  processName: string;
  // How many game clients the launcher found running at its last check.
  runningClients: number;
  folderInfo: FolderInfo | null;
  // The launcher has answered about the game folder (or failed to): until then the page cannot
  // tell whether one is set.
  folderKnown: boolean;
  folderConfigured: boolean;
  folderDialogOpen: boolean;
  folderInput: string;
  folderDialogError: string | null;
  folderSaving: boolean;
  settingsOpen: boolean;
  // The page's Close was pressed while a download runs: the page asks before it quits.
  quitQuestionOpen: boolean;
  // Failure texts of the settings overlay, each shown beside the control that failed; a control
  // clears its own when used again, so no other control moves meanwhile.
  settingsErrors: SettingsErrors;
  settingsSaving: boolean;
  repairing: boolean;
  repairMessage: string | null;
  // How many files the last repair found to download again; none when no repair ended since the
  // settings opened.
  repairFound: number | null;
  killingProcesses: boolean;
  debugEnabled: boolean;
  // Whether this launcher writes its log file now; none until asked. Logging switched on while it
  // was off at start-up begins with the next launch.
  logFileActive: boolean | null;
  // The download speed limit in effect, in bytes per second (0: none), the text of its field, and
  // whether a change is being stored.
  speedLimit: number;
  speedLimitInput: string;
  speedLimitSaving: boolean;
  // A short confirmation over the main screen (an address opened in the browser); none mostly.
  notice: string | null;
  newsItems: NewsItem[];
  newsLoading: boolean;
  newsError: string | null;
  selectedNewsId: number | null;
}

export function initialPageState(): PageState {
  return {
    startupError: null,
    inWindow: null,
    launcherClosed: false,
    loggedIn: false,
    loginOpen: false,
    loginLoading: false,
    loginError: null,
    loginUsername: '',
    activeAccount: null,
    accounts: [],
    canAddAccount: true,
    gameUpdateInfo: null,
    updateStatus: 'idle',
    lastProgress: null,
    updateDone: false,
    statusError: null,
    checking: false,
    actionBusy: false,
    processDialogOpen: false,
    processName: '',
    runningClients: 0,
    folderInfo: null,
    folderKnown: false,
    folderConfigured: false,
    folderDialogOpen: false,
    folderInput: '',
    folderDialogError: null,
    folderSaving: false,
    settingsOpen: false,
    quitQuestionOpen: false,
    settingsErrors: {},
    settingsSaving: false,
    repairing: false,
    repairMessage: null,
    repairFound: null,
    killingProcesses: false,
    debugEnabled: false,
    logFileActive: null,
    speedLimit: 0,
    speedLimitInput: '',
    speedLimitSaving: false,
    notice: null,
    newsItems: [],
    newsLoading: true,
    newsError: null,
    selectedNewsId: null,
  };
}

export type PageStore = Store<PageState>;

// Records from the launcher, reduced to what the page reads. An account keeps its id and user name
// only: nothing else of it is ever held by the page.
function record(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : {};
}
function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}
function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function toAccount(value: unknown): Account | null {
  if (value === null || typeof value !== 'object') return null;
  const r = record(value);
  const account: Account = { id: str(r.id), username: str(r.username) };
  if (r.needs_sign_in === true) account.needsSignIn = true;
  return account;
}

export function toAccounts(value: unknown): Account[] {
  return Array.isArray(value) ? value.map(toAccount).filter((a): a is Account => a !== null) : [];
}

export function toUpdateInfo(value: unknown): UpdateInfo {
  const r = record(value);
  return { has_updates: r.has_updates === true, total_files: num(r.total_files), total_size: num(r.total_size) };
}

export function toFolderInfo(value: unknown): FolderInfo {
  const r = record(value);
  return { current: str(r.current), suggested: str(r.suggested), configured: r.configured === true };
}

// Why a run failed when the launcher did not say.
export const UNKNOWN_FAILURE = 'The update stopped because of an error. Press "Start Update" to try again.';

// The reason in the record that ends a failed run ("status": "error"): the file and the launcher's
// message; null for every other record.
export function toRunFailure(value: unknown): string | null {
  const r = record(value);
  if (r.status !== 'error') return null;
  const file = str(r.file_name);
  const reason = str(r.error) || UNKNOWN_FAILURE;
  return file ? `Download failed for ${file}: ${reason}` : reason;
}

export function toProgress(value: unknown): FileProgress | null {
  if (value === null || typeof value !== 'object') return null;
  const r = record(value);
  return {
    file_name: str(r.file_name),
    file_index: num(r.file_index),
    total_files: num(r.total_files),
    downloaded_bytes: num(r.downloaded_bytes),
    total_bytes: num(r.total_bytes),
    speed: num(r.speed),
    eta: num(r.eta),
    stalled: r.stalled === true,
    attempt: Math.max(1, Math.trunc(num(r.attempt))),
  };
}
