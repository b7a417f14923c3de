// The page state shared by the main screen and its overlays. It lives in the page only, starts
// from these values at every page load and is never stored.

import { createStore } from './store';

export interface Account {
  id: string;
  username: string;
}

export interface UpdateInfo {
  has_updates: boolean;
  total_files: number;
  total_size: number;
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

export interface PageState {
  loggedIn: boolean;
  loginOpen: boolean;
  loginLoading: boolean;
  loginError: string | null;
  activeAccount: Account | null;
  accounts: Account[];
  canAddAccount: boolean;
  gameUpdateInfo: UpdateInfo | null;
  updateStatus: string;
  lastProgress: unknown;
  statusError: string | null;
  checking: boolean;
  actionBusy: boolean;
  processDialogOpen: boolean;
  processName: string;
  folderInfo: FolderInfo | null;
  folderConfigured: boolean;
  folderDialogOpen: boolean;
  folderInput: string;
  folderDialogError: string | null;
  folderSaving: boolean;
  settingsOpen: boolean;
  settingsError: string | null;
  settingsSaving: boolean;
  repairing: boolean;
  repairMessage: string | null;
  killingProcesses: boolean;
  debugEnabled: boolean;
  newsItems: NewsItem[];
  newsLoading: boolean;
  newsError: string | null;
  selectedNewsId: number | null;
}

export function initialPageState(): PageState {
  return {
    loggedIn: false,
    loginOpen: false,
    loginLoading: false,
    loginError: null,
    activeAccount: null,
    accounts: [],
    canAddAccount: true,
    gameUpdateInfo: null,
    updateStatus: 'idle',
    lastProgress: null,
    statusError: null,
    checking: false,
    actionBusy: false,
    processDialogOpen: false,
    processName: '',
    folderInfo: null,
    folderConfigured: false,
    folderDialogOpen: false,
    folderInput: '',
    folderDialogError: null,
    folderSaving: false,
    settingsOpen: false,
    settingsError: null,
    settingsSaving: false,
    repairing: false,
    repairMessage: null,
    killingProcesses: false,
    debugEnabled: false,
    newsItems: [],
    newsLoading: true,
    newsError: null,
    selectedNewsId: null,
  };
}

export const pageStore = createStore<PageState>(initialPageState());
