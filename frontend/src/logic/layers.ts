// Which overlays are on show over the main screen, bottom to top. Only the top one can be reached.

import type { PageState } from './state';

export type Layer = 'startup' | 'login' | 'folder' | 'process' | 'settings' | 'quit' | 'message' | 'closed';

// `messages`: how many launcher messages wait to be drawn (the oldest shows, over everything);
// `installing`: the launcher is about to quit for its installer.
export function openLayers(s: PageState, messages: number, installing = false): Layer[] {
  // A launcher that has ended, or ends for its installer, answers nothing any more: nothing is
  // offered but its notice.
  if (s.launcherClosed || installing) return ['closed'];
  const layers: Layer[] = [];
  // A launcher that could not start has nothing else to offer: its reason takes the login's place
  // and nothing opens over it but the launcher's own messages.
  if (s.startupError !== null) return messages > 0 ? ['startup', 'message'] : ['startup'];
  if (s.loginOpen) layers.push('login');
  if (s.folderDialogOpen && s.loggedIn) layers.push('folder');
  if (s.processDialogOpen) layers.push('process');
  if (s.settingsOpen) layers.push('settings');
  if (s.quitQuestionOpen) layers.push('quit');
  if (messages > 0) layers.push('message');
  return layers;
}
