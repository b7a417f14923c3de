// The names of the events the launcher sends to the page on its event stream.
export const LauncherEvent = {
  // The game update's state: "idle", "downloading", "paused", "finalizing", "completed", "error".
  updateStatus: 'update_status',
  // The game update's progress, at most twice a second (FileProgress in logic/state.ts).
  downloadProgress: 'download_progress',
  // The launcher's own update: the result of a check, then the progress of its download.
  launcherUpdateCheck: 'autoupdate:check',
  launcherUpdateProgress: 'autoupdate:progress',
  // A message box the shell asks the page to draw (logic/dialogs.ts).
  shellDialog: 'shell:dialog',
  // The launcher is quitting: a window that shows the page in a browser closes itself.
  shellClose: 'shell:close',
} as const;

export type LauncherEventName = (typeof LauncherEvent)[keyof typeof LauncherEvent];
