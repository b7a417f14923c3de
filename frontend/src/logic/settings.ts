// The settings overlay: the game folder (saved by reloading the page), the integrity check, the
// game's own configuration tool, closing the game's processes, debug logging and the log file.

import { Controller, message } from './context';
import { folderFrom } from './folder';
import { toUpdateInfo, type UpdateInfo } from './state';

export const REPAIR_OK = 'Integrity check completed successfully.';

// How many files a repair found missing or changed.
export function repairFound(info: UpdateInfo): number {
  return info.has_updates ? Math.max(info.total_files, 1) : 0;
}

// The line under the repair's outcome that says what it found.
export function repairFinding(found: number): string {
  if (found === 0) return 'No damaged files found';
  return found === 1 ? '1 file needs to be downloaded again' : `${found} files need to be downloaded again`;
}

export class SettingsController extends Controller {
  // Start-up: whether debug logging is on.
  async loadDebugState(): Promise<void> {
    try {
      const enabled = await this.launcher.call('GetDebugEnabled');
      this.set({ debugEnabled: enabled === true });
    } catch (err) {
      console.error('Failed to get debug state', err);
    }
  }

  openSettings = (): void => {
    this.set((s) => ({
      folderInput: folderFrom(s.folderInfo, true),
      settingsErrors: {},
      repairMessage: null,
      repairFound: null,
      settingsOpen: true,
    }));
  };

  closeSettings = (): void => {
    this.set({ settingsOpen: false, settingsErrors: {} });
  };

  // A saved folder reloads the page, so every piece of state starts again from it.
  onSettingsSave = async (): Promise<void> => {
    if (this.state.settingsSaving || this.state.folderInput.trim() === '') return;
    this.setSettingsError('folder', null);
    this.set({ settingsSaving: true });
    try {
      await this.launcher.call('UpdateGameFolderQuick', this.state.folderInput.trim());
    } catch (err) {
      console.error('Failed to update game folder', err);
      this.setSettingsError('folder', message(err));
      this.set({ settingsSaving: false });
      return;
    }
    try {
      await this.launcher.shell.reload();
    } catch (err) {
      console.error('Failed to reload page', err);
      this.setSettingsError('folder', message(err));
      this.set({ settingsSaving: false });
    }
  };

  onRepair = async (): Promise<void> => {
    const s = this.state;
    if (s.checking || s.repairing || !s.folderConfigured || s.updateStatus === 'downloading') return;
    this.set({ statusError: null, repairMessage: null, repairFound: null, repairing: true });
    try {
      const info = toUpdateInfo(await this.launcher.call('RepairGame'));
      this.set({ gameUpdateInfo: info });
      this.set({ updateStatus: String(await this.launcher.call('GetUpdateStatus')) });
      this.set({ repairMessage: REPAIR_OK, repairFound: repairFound(info) });
    } catch (err) {
      console.error('Repair failed', err);
      this.set({ statusError: message(err), repairMessage: message(err) });
    } finally {
      this.set({ repairing: false });
    }
  };

  onOpenConfig = async (): Promise<void> => {
    this.setSettingsError('config', null);
    try {
      await this.launcher.call('OpenNostaleConfig');
      this.set({ repairMessage: 'NosTale Config launched.', repairFound: null });
    } catch (err) {
      console.error('Failed to launch NtConfig.exe', err);
      this.setSettingsError('config', message(err));
    }
  };

  onKillProcesses = async (): Promise<void> => {
    if (this.state.killingProcesses) return;
    this.set({ killingProcesses: true });
    this.setSettingsError('kill', null);
    try {
      await this.launcher.call('KillGameProcess');
      this.context.gameClientsChanged();
      this.set({ repairMessage: 'All game processes have been closed.', repairFound: null });
    } catch (err) {
      console.error('Failed to kill game processes', err);
      this.setSettingsError('kill', message(err));
    } finally {
      this.set({ killingProcesses: false });
    }
  };

  onToggleDebug = async (): Promise<void> => {
    const wanted = !this.state.debugEnabled;
    this.setSettingsError('debug', null);
    try {
      await this.launcher.call('SetDebugEnabled', wanted);
      this.set({ debugEnabled: wanted });
    } catch (err) {
      console.error('Failed to toggle debug logging', err);
      this.setSettingsError('debug', message(err));
    }
  };

  onOpenLogFile = async (): Promise<void> => {
    this.setSettingsError('log', null);
    try {
      await this.launcher.call('OpenLogFile');
    } catch (err) {
      console.error('Failed to open log file', err);
      this.setSettingsError('log', message(err));
    }
  };
}
