// The settings overlay: the game folder (saved by reloading the page), the integrity check, the
// game's own configuration tool, closing the game's processes, debug logging and the log file, and
// the download speed limit.

import { Controller, message } from './context';
import { folderFrom } from './folder';
import { toUpdateInfo, type UpdateInfo } from './state';

export const REPAIR_OK = 'Integrity check completed successfully.';
export const LOG_NEXT_LAUNCH = 'Logging starts with the next launch of the launcher.';

// Logging is switched on but this launcher writes no file yet (it was off when it started).
export function logWaitsForNextLaunch(s: { debugEnabled: boolean; logFileActive: boolean | null }): boolean {
  return s.debugEnabled && s.logFileActive === false;
}

// How many files a repair found missing or changed.
export function repairFound(info: UpdateInfo): number {
  return info.has_updates ? Math.max(info.total_files, 1) : 0;
}

// The line under the repair's outcome that says what it found.
export function repairFinding(found: number): string {
  if (found === 0) return 'No damaged files found';
  return found === 1 ? '1 file needs to be downloaded again' : `${found} files need to be downloaded again`;
}

// The speed limit is entered in MB/s, the unit of the status bar's speed (1 MB = 1048576 bytes),
// or with a unit of its own ("512 KB"); a small limit is shown in KB/s, where two decimals of
// MB/s would round it to nothing.
export const BYTES_PER_KB = 1024;
export const BYTES_PER_MB = 1048576;
export const MIN_SPEED_LIMIT_BYTES = BYTES_PER_KB;
export const MAX_SPEED_LIMIT_MB = 10000;
export const SPEED_LIMIT_HELP = 'Enter a speed in MB/s (or with KB/s), or leave the field empty for no limit.';

const UNITS: Record<string, number> = { '': BYTES_PER_MB, m: BYTES_PER_MB, mb: BYTES_PER_MB, k: BYTES_PER_KB, kb: BYTES_PER_KB, b: 1 };

// Whether the field's text names its unit (the "MB/s" beside the field is then left out).
export function speedLimitHasUnit(text: string): boolean {
  return /[a-z]/i.test(text.replace(/off/i, ''));
}

// The limit a field's text asks for, in bytes per second (0: none), or why it cannot be used.
// Empty text, "off" and 0 mean no limit; a comma may stand for the decimal point.
export function parseSpeedLimit(text: string): { bytes: number } | { error: string } {
  const t = text.trim().replace(',', '.');
  if (t === '' || t.toLowerCase() === 'off') return { bytes: 0 };
  const m = /^(\d+\.?\d*|\.\d+)\s*([a-z]*)(?:\/s)?$/i.exec(t);
  const unit = m ? UNITS[(m[2] ?? '').toLowerCase()] : undefined;
  if (!m || unit === undefined) return { error: SPEED_LIMIT_HELP };
  const bytes = Math.round(Number(m[1]) * unit);
  if (Number(m[1]) === 0) return { bytes: 0 };
  if (bytes < MIN_SPEED_LIMIT_BYTES) return { error: 'The limit must be at least 1 KB/s.' };
  if (bytes > MAX_SPEED_LIMIT_MB * BYTES_PER_MB) return { error: `The limit must be at most ${MAX_SPEED_LIMIT_MB} MB/s.` };
  return { bytes };
}

// At most two decimals and no trailing zeros: "4", "1.5", "0.25".
function decimals(value: number): string {
  return String(Math.round(value * 100) / 100);
}

// A limit as a number and its unit: MB from 1 MB/s on, KB below, bytes below 1 KB/s.
function limitParts(bytes: number): [string, string] {
  if (bytes >= BYTES_PER_MB) return [decimals(bytes / BYTES_PER_MB), 'MB'];
  if (bytes >= BYTES_PER_KB) return [decimals(bytes / BYTES_PER_KB), 'KB'];
  return [String(Math.round(bytes)), 'B'];
}

// What the overlay shows as the limit in effect: "Off", "4 MB/s", "512 KB/s".
export function formatSpeedLimit(bytes: number): string {
  if (bytes <= 0) return 'Off';
  const [value, unit] = limitParts(bytes);
  return `${value} ${unit}/s`;
}

// The field's text for a stored limit: empty when there is none, a bare number of MB/s, or a
// number with its unit below 1 MB/s.
export function speedLimitInputFrom(bytes: number): string {
  if (bytes <= 0) return '';
  const [value, unit] = limitParts(bytes);
  return unit === 'MB' ? value : `${value} ${unit}`;
}

// The limit that "Apply" stores for the field's text: the limit in effect when the text is still
// the one shown for it (its rounding must not change it, nor its being below what can be typed).
export function speedLimitToApply(text: string, current: number): { bytes: number } | { error: string } {
  if (current > 0 && text.trim() === speedLimitInputFrom(current)) return { bytes: current };
  return parseSpeedLimit(text);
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
    await this.loadLogFileActive();
  }

  private async loadLogFileActive(): Promise<void> {
    try {
      this.set({ logFileActive: (await this.launcher.call('IsLogFileActive')) === true });
    } catch (err) {
      // An older launcher without the question: nothing is said beside the switch.
      console.error('Failed to ask whether the log file is written', err);
    }
  }

  // The download speed limit in effect, asked each time the settings open. The field follows it
  // unless something was typed into it meanwhile.
  async loadSpeedLimit(): Promise<void> {
    try {
      const limit = await this.launcher.call('GetDownloadSpeedLimit');
      const bytes = typeof limit === 'number' && limit > 0 ? limit : 0;
      this.set((s) => ({
        speedLimit: bytes,
        speedLimitInput: s.speedLimitInput === speedLimitInputFrom(s.speedLimit) ? speedLimitInputFrom(bytes) : s.speedLimitInput,
      }));
    } catch (err) {
      console.error('Failed to get download speed limit', err);
    }
  }

  openSettings = (): void => {
    this.set((s) => ({
      folderInput: folderFrom(s.folderInfo, true),
      speedLimitInput: speedLimitInputFrom(s.speedLimit),
      settingsErrors: {},
      repairMessage: null,
      repairFound: null,
      settingsOpen: true,
    }));
    void this.loadSpeedLimit();
    // Asked again at each opening: the start-up asks only when an account was stored then.
    void this.loadDebugState();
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
      await this.loadLogFileActive();
    } catch (err) {
      console.error('Failed to toggle debug logging', err);
      this.setSettingsError('debug', message(err));
    }
  };

  setSpeedLimitInput = (text: string): void => {
    this.set({ speedLimitInput: text });
  };

  // The launcher stores the limit and applies it at once, also to a download in progress.
  onApplySpeedLimit = async (): Promise<void> => {
    if (this.state.speedLimitSaving) return;
    this.setSettingsError('limit', null);
    const parsed = speedLimitToApply(this.state.speedLimitInput, this.state.speedLimit);
    if ('error' in parsed) {
      this.setSettingsError('limit', parsed.error);
      return;
    }
    this.set({ speedLimitSaving: true });
    try {
      await this.launcher.call('SetDownloadSpeedLimit', parsed.bytes);
      this.set({ speedLimit: parsed.bytes, speedLimitInput: speedLimitInputFrom(parsed.bytes) });
    } catch (err) {
      console.error('Failed to set download speed limit', err);
      this.setSettingsError('limit', message(err));
    } finally {
      this.set({ speedLimitSaving: false });
    }
  };

  onOpenLogFile = async (): Promise<void> => {
    this.setSettingsError('log', null);
    // The file would be empty (or hold an earlier run's lines only): a player asked for a log
    // would send that.
    if (logWaitsForNextLaunch(this.state)) {
      this.setSettingsError('log', LOG_NEXT_LAUNCH);
      return;
    }
    try {
      await this.launcher.call('OpenLogFile');
    } catch (err) {
      console.error('Failed to open log file', err);
      this.setSettingsError('log', message(err));
    }
  };
}
