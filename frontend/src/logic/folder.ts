// The game folder: which one is configured, and the folder overlay that asks for one when none is.
// The folder field is shared with the settings overlay.

import { Controller, message } from './context';
import { type FolderInfo, toFolderInfo, toUpdateInfo } from './state';

// The first of `current` and `suggested` that is not empty (after trimming, when asked).
export function folderFrom(info: FolderInfo | null, trim: boolean): string {
  const first = [info?.current ?? '', info?.suggested ?? ''].find((f) => f.trim() !== '') ?? '';
  return trim ? first.trim() : first;
}

export class FolderController extends Controller {
  // Start-up: a folder answer that cannot be had asks for the folder.
  async loadAtStart(): Promise<void> {
    try {
      await this.load();
    } catch (err) {
      console.error('Failed to determine game folder', err);
      this.set({
        folderKnown: true,
        folderDialogError: 'Unable to determine game folder. Please set it manually.',
        folderDialogOpen: true,
      });
    }
  }

  // Asks for the folder (at start-up or after a login): a configured folder is used, otherwise
  // the game folder overlay asks for one. Rejects when the launcher does not answer.
  async load(): Promise<void> {
    const info = toFolderInfo(await this.launcher.call('GetGameFolderInfo'));
    const input = folderFrom(info, true);
    if (info.configured && input !== '') {
      this.set({ folderInfo: info, folderInput: input, folderKnown: true, folderConfigured: true });
    } else {
      this.set({ folderInfo: info, folderInput: input, folderKnown: true, folderDialogOpen: true });
    }
  }

  setFolderInput = (text: string): void => {
    this.set({ folderInput: text });
  };

  chooseFolder = async (overlay: 'folder' | 'settings'): Promise<void> => {
    const s = this.state;
    const start = [s.folderInput, s.folderInfo?.current ?? '', s.folderInfo?.suggested ?? ''].find((f) => f !== '');
    const setError = (text: string | null) =>
      overlay === 'folder' ? this.set({ folderDialogError: text }) : this.setSettingsError('folder', text);
    try {
      const chosen = await this.launcher.call('OpenGameFolderDialog', (start ?? '').trim());
      if (typeof chosen === 'string' && chosen !== '') {
        this.set({ folderInput: chosen });
        setError(null);
      }
    } catch (err) {
      console.error('Failed to open directory picker', err);
      setError('Unable to open folder picker. Please enter the path manually.');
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
}
