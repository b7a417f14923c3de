// The status bar's rules: status text, primary button, progress and the two detail lines. Each is
// the first rule of its table that holds, so each is a chain of early returns in table order.

import { countFiles, formatEta, formatSize, formatSpeed } from './format';
import type { FileProgress, UpdateInfo } from './state';

export interface PanelState {
  folderKnown: boolean;
  folderConfigured: boolean;
  statusError: string | null;
  repairing: boolean;
  checking: boolean;
  actionBusy: boolean;
  updateStatus: string;
  gameUpdateInfo: UpdateInfo | null;
  lastProgress: FileProgress | null;
  updateDone: boolean;
}

const SEP = ' \u2022 ';

// How many tries the launcher makes at one file before the run fails.
export const MAX_ATTEMPTS = 4;

// While nothing arrives the transfer has no speed and no time left: the panel says that the
// connection was lost and which try of each file this is.
function stalledRun(s: PanelState): FileProgress | null {
  const p = s.lastProgress;
  return s.updateStatus === 'downloading' && p?.stalled ? p : null;
}

export function stalledText(attempt: number): string {
  return `Connection to the server lost. Trying again (try ${Math.min(attempt, MAX_ATTEMPTS)} of ${MAX_ATTEMPTS})...`;
}

export function statusText(s: PanelState): string {
  // Nothing to say before the launcher has answered about the folder: a folder may well be set.
  if (!s.folderKnown && !s.folderConfigured) return '';
  if (!s.folderConfigured) return 'Select your game folder to begin.';
  if (s.statusError) return 'An error occurred. See details below.';
  if (s.repairing) return 'Verifying installation files...';
  if (s.checking) return 'Communicating with patch servers...';
  const stalled = stalledRun(s);
  if (stalled) return stalledText(stalled.attempt);
  switch (s.updateStatus) {
    case 'downloading':
      return 'Updating game files...';
    case 'finalizing':
      return 'Finalizing update...';
    case 'paused':
      return 'Update paused. Resume to continue downloading.';
    case 'completed':
      return 'Update complete. You are ready to launch.';
  }
  if (s.gameUpdateInfo?.has_updates) {
    return `${countFiles(s.gameUpdateInfo.total_files)} ready - ${formatSize(s.gameUpdateInfo.total_size)} download`;
  }
  if (s.gameUpdateInfo) return 'Game is up to date.';
  return 'Checking for updates...';
}

export function buttonLabel(s: PanelState): string {
  if (s.checking) return 'Working...';
  switch (s.updateStatus) {
    case 'downloading':
      return 'Pause Update';
    case 'finalizing':
      return 'Finalizing...';
    case 'paused':
      return 'Resume Update';
    case 'completed':
      return 'Launch Game';
  }
  if (s.gameUpdateInfo?.has_updates) return 'Start Update';
  return 'Launch Game';
}

// Without a game folder the button stays enabled: pressing it asks for the folder.
export function buttonDisabled(s: PanelState): boolean {
  return (
    s.checking ||
    s.repairing ||
    s.actionBusy ||
    s.updateStatus === 'finalizing' ||
    (s.updateStatus === 'downloading' && s.lastProgress === null)
  );
}

// Within one run the bar never moves backwards: from "finalizing" it stays full until the next run
// starts, through the check that follows the completion.
export function progressPercent(s: PanelState): number {
  const p = s.lastProgress;
  if (p && p.total_bytes > 0) return Math.min(100, Math.round((p.downloaded_bytes / p.total_bytes) * 100));
  return s.updateStatus === 'completed' || s.updateDone ? 100 : 0;
}

// The bar turns green once the run's files are all in place (not while the folder is rescanned).
export function progressComplete(s: PanelState): boolean {
  return s.updateStatus === 'completed' || (s.updateDone && s.updateStatus !== 'finalizing');
}

export function leftDetail(s: PanelState): string {
  if (s.updateStatus === 'finalizing') return '';
  const p = s.lastProgress;
  if (p) return `File ${p.file_index}/${p.total_files}${SEP}${p.file_name || 'Current file'}`;
  // What the check before the run found is no longer pending once the run completed.
  if (s.updateStatus === 'completed') return 'All files updated';
  if (s.gameUpdateInfo?.has_updates) {
    return `${countFiles(s.gameUpdateInfo.total_files)} pending${SEP}${formatSize(s.gameUpdateInfo.total_size)}`;
  }
  return 'No pending downloads';
}

export function rightDetail(s: PanelState): string {
  if (s.updateStatus === 'finalizing') return '';
  const p = s.lastProgress;
  if (p) {
    const sizes = `${formatSize(p.downloaded_bytes)} / ${formatSize(p.total_bytes)}`;
    // The last record's speed and time left are of a transfer that has stopped.
    if (s.updateStatus === 'paused') return `${sizes}${SEP}Paused`;
    if (stalledRun(s)) return `${sizes}${SEP}0 B/s${SEP}Connection lost`;
    const base = `${sizes}${SEP}${formatSpeed(p.speed)}`;
    return p.eta > 0 ? `${base}${SEP}ETA: ${formatEta(p.eta)}` : base;
  }
  switch (s.updateStatus) {
    case 'completed':
      return 'Ready';
    case 'paused':
      return 'Paused';
    case 'downloading':
      return 'Preparing...';
  }
  return '';
}
