// What every part of the page logic shares: the launcher (reached only through the bridge), the
// one page store, and the page's life. After close() (the page goes away) no answer changes
// anything: every state change goes through set(), which checks the live flag, and the delayed
// and repeated timers are cleared.

import type { LauncherEventName } from '../events';
import type { OperationArgs, OperationName, OperationResult } from '../operations';
import type { PageState, PageStore, SettingsControl } from './state';

export interface Launcher {
  call<N extends OperationName>(operation: N, ...args: OperationArgs<N>): Promise<OperationResult<N>>;
  on(name: LauncherEventName, callback: (payload: unknown) => void): () => void;
  off(...names: LauncherEventName[]): void;
  readonly shell: {
    quit(): Promise<void>;
    minimise(): Promise<void>;
    inWindow(): Promise<boolean>;
    reload(): Promise<void>;
    openURL(url: string): Promise<void>;
  };
}

export function message(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export class PageContext {
  private alive = true;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private readonly intervals = new Set<ReturnType<typeof setInterval>>();

  // Called when the page has started or ended game clients, so that the count is asked at once.
  gameClientsChanged: () => void = () => {};

  constructor(
    readonly store: PageStore,
    readonly launcher: Launcher,
  ) {}

  get live(): boolean {
    return this.alive;
  }

  get state(): PageState {
    return this.store.get();
  }

  set(patch: Partial<PageState> | ((s: PageState) => Partial<PageState>)): void {
    if (this.alive) this.store.set(patch);
  }

  // Runs `fn` once after `ms`, unless the page has gone by then.
  later(ms: number, fn: () => void): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (this.alive) fn();
    }, ms);
    this.timers.add(t);
  }

  // Runs `fn` every `ms` until the page goes.
  every(ms: number, fn: () => void): void {
    this.intervals.add(setInterval(fn, ms));
  }

  // Ends the page's life; returns false when it had already ended.
  close(): boolean {
    if (!this.alive) return false;
    this.alive = false;
    for (const i of this.intervals) clearInterval(i);
    for (const t of this.timers) clearTimeout(t);
    this.intervals.clear();
    this.timers.clear();
    return true;
  }
}

// A part of the page logic: reads and patches the page state through the shared context.
export abstract class Controller {
  constructor(protected readonly context: PageContext) {}

  protected get launcher(): Launcher {
    return this.context.launcher;
  }

  protected get state(): PageState {
    return this.context.state;
  }

  protected set(patch: Partial<PageState> | ((s: PageState) => Partial<PageState>)): void {
    this.context.set(patch);
  }

  // Sets (or, with null, clears) the failure shown beside one control of the settings overlay.
  protected setSettingsError(control: SettingsControl, text: string | null): void {
    this.set((s) => {
      const { [control]: _old, ...others } = s.settingsErrors;
      return { settingsErrors: text === null ? others : { ...others, [control]: text } };
    });
  }
}
