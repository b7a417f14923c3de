// What the page does: the start-up chain, the news panel and the header, and the parts of the page
// by topic (accounts, game update, game folder, settings). It talks to the launcher only through
// the Launcher interface (the bridge) and keeps all its state in the one page store.
//
// Single-threaded like the page: answers arrive in any order on the script thread. After dispose()
// (the page goes away) no answer changes anything (see PageContext), the poll and the delayed
// timers are cleared and the subscriptions removed.

import { headerLinks, websiteUrl } from '../config';
import { AccountsController } from './accounts';
import { type Launcher, PageContext } from './context';
import { FolderController } from './folder';
import { GameClientsController } from './game';
import { normaliseNews, reconcileSelection, stepSelection } from './news';
import { SettingsController } from './settings';
import type { PageState, PageStore } from './state';
import { SupportReportController } from './support_report';
import { UpdateController } from './update';

export const OPENED_IN_BROWSER = 'Opened in your web browser.';
// How long a confirmation stays on show.
export const NOTICE_MS = 2500;

export class Page {
  private readonly context: PageContext;
  readonly folder: FolderController;
  readonly accounts: AccountsController;
  readonly update: UpdateController;
  readonly settings: SettingsController;
  readonly game: GameClientsController;
  readonly support: SupportReportController;

  constructor(
    readonly store: PageStore,
    launcher: Launcher,
  ) {
    this.context = new PageContext(store, launcher);
    this.folder = new FolderController(this.context);
    this.accounts = new AccountsController(this.context, this.folder);
    this.update = new UpdateController(this.context);
    this.settings = new SettingsController(this.context);
    this.game = new GameClientsController(this.context);
    this.support = new SupportReportController(this.context);
    this.context.gameClientsChanged = () => void this.game.refresh();
  }

  get state(): PageState {
    return this.store.get();
  }

  private get launcher(): Launcher {
    return this.context.launcher;
  }

  // Runs the start-up sequence: the account chain and the news load side by side, the account
  // poll, and the update watcher whenever a game folder becomes configured.
  start(): void {
    this.update.start();
    this.game.start();
    void this.loadShellKind();
    void this.loadStartupError();
    void this.accountChain();
    void this.loadNews();
    this.accounts.startPoll();
  }

  dispose(): void {
    if (!this.context.close()) return;
    this.update.dispose();
    this.game.dispose();
  }

  // The launcher has ended: the page says so and stops (no poll, no answers, no actions).
  launcherGone = (): void => {
    this.context.set({ launcherClosed: true });
    this.dispose();
  };

  // A shell without the question is a window's.
  private async loadShellKind(): Promise<void> {
    let inWindow = true;
    try {
      inWindow = await this.launcher.shell.inWindow();
    } catch (err) {
      console.error('Failed to ask the shell for its kind', err);
    }
    this.context.set({ inWindow });
  }

  // ---- start-up

  // A launcher whose start-up stopped early (an unreadable config.json, a log that cannot be
  // opened) runs without services: the page then says why instead of offering a login that
  // cannot work. The text is the launcher's own.
  private async loadStartupError(): Promise<void> {
    try {
      const text = await this.launcher.call('GetStartupError');
      if (typeof text === 'string' && text.trim() !== '') this.context.set({ startupError: text });
    } catch (err) {
      console.error('Failed to get start-up error', err);
    }
  }

  private async accountChain(): Promise<void> {
    if (!(await this.accounts.loadAtStart())) return;
    await this.folder.loadAtStart();
    await this.settings.loadDebugState();
  }

  // ---- news

  private async loadNews(): Promise<void> {
    this.context.set({ newsLoading: true, newsError: null });
    try {
      const items = normaliseNews(await this.launcher.call('FetchNews'));
      this.context.set({ newsItems: items, selectedNewsId: reconcileSelection(items, null) });
    } catch (err) {
      console.error('Failed to load news', err);
      this.context.set({ newsItems: [], selectedNewsId: null, newsError: 'Failed to load news. Please try again later.' });
    }
    this.context.set({ newsLoading: false });
  }

  stepNews = (delta: number): void => {
    this.context.set((s) => ({ selectedNewsId: stepSelection(s.newsItems, s.selectedNewsId, delta) }));
  };

  openNews = (id: number): void => {
    this.launcher.shell
      .openURL(`${websiteUrl}/news/${id}`)
      .then(this.openedInBrowser)
      .catch((err: unknown) => console.error('Failed to open news article', err));
  };

  // The browser may open behind the window, or take a moment: the page says that it asked. Each
  // confirmation is on show for its own time, whatever came before it.
  private noticeRun = 0;
  private openedInBrowser = (): void => {
    const run = ++this.noticeRun;
    this.context.set({ notice: OPENED_IN_BROWSER });
    this.context.later(NOTICE_MS, () => {
      if (this.noticeRun === run) this.context.set({ notice: null });
    });
  };

  // ---- header

  openLink = (label: string): void => {
    const link = headerLinks.find((l) => l.label === label);
    if (!link) return;
    this.launcher.shell.openURL(link.url).then(this.openedInBrowser, (err: unknown) => {
      console.error('Failed to open external URL', err);
      this.context.set({ statusError: 'Unable to open external link.' });
    });
  };

  minimise = (): void => {
    this.launcher.shell.minimise().catch((err: unknown) => console.error('Failed to minimise window', err));
  };

  // Quitting ends a running download at once: the page asks first. At any other time Close quits.
  quit = (): void => {
    if (this.state.updateStatus === 'downloading') {
      this.context.set({ quitQuestionOpen: true });
      return;
    }
    this.quitNow();
  };

  confirmQuit = (): void => {
    this.context.set({ quitQuestionOpen: false });
    this.quitNow();
  };

  cancelQuit = (): void => {
    this.context.set({ quitQuestionOpen: false });
  };

  private quitNow(): void {
    this.launcher.shell
      .quit()
      .then(this.launcherGone)
      .catch((err: unknown) => console.error('Failed to quit application', err));
  }
}
