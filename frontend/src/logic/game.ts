// The game clients that run: the launcher's own process check, asked every few seconds while the
// page is visible and a game folder is configured, and at once after the page starts or ends a
// client. The status bar shows the count; starting another client stays possible (several
// accounts may play at once).

import { Controller } from './context';

export const GAME_POLL_MS = 3000;

// The status bar's note, or null when no client runs.
export function gameRunningText(clients: number): string | null {
  if (clients <= 0) return null;
  return clients === 1 ? 'Game running' : `Game running (${clients} clients)`;
}

function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden';
}

export class GameClientsController extends Controller {
  private failing = false;
  private unsubscribeStore: (() => void) | null = null;
  private readonly onVisibility = () => {
    if (!pageHidden()) void this.refresh();
  };

  start(): void {
    let configured = this.state.folderConfigured;
    this.unsubscribeStore = this.context.store.subscribe(() => {
      if (this.state.folderConfigured === configured) return;
      configured = this.state.folderConfigured;
      void this.refresh();
    });
    this.context.every(GAME_POLL_MS, () => void this.refresh());
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', this.onVisibility);
  }

  dispose(): void {
    this.unsubscribeStore?.();
    if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', this.onVisibility);
  }

  // Asks the launcher, unless nobody can see the answer.
  refresh = async (): Promise<void> => {
    if (pageHidden()) return;
    if (!this.state.folderConfigured) {
      this.set({ runningClients: 0 });
      return;
    }
    try {
      const count = await this.launcher.call('GetRunningGameClientCount');
      this.failing = false;
      this.set({ runningClients: typeof count === 'number' && count > 0 ? Math.floor(count) : 0 });
    } catch (err) {
      // Said once, not at every poll; the note goes, as nothing is known.
      if (!this.failing) console.error('Failed to count game clients', err);
      this.failing = true;
      this.set({ runningClients: 0 });
    }
  };
}
