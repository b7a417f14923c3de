// The page's one way to the launcher. Every App operation is a call that resolves to the
// operation's result or rejects with an Error whose message is the operation's error text,
// unchanged; events arrive on one server-sent event stream; the shell operations (quit, minimise,
// reload, open an address, window drag, DOM ready) have their own routes. The same module runs in
// the launcher's window and in a browser tab (browser mode): no other page code knows which.

import type { LauncherEventName } from './events';
import type { OperationArgs, OperationName, OperationResult } from './operations';

export type EventCallback = (payload: unknown) => void;

// The per-run token travels in the address's fragment (#token=...), which no request carries. It
// is kept for the tab's life so that a reload without the fragment still works.
export function tokenFrom(hash: string, stored: string | null): string {
  const match = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(hash);
  if (match?.[1]) return match[1];
  return stored ?? '';
}

// Turns one answer of the launcher into the call's outcome. `status` is the HTTP status; the body
// is {"result": ...} or {"error": "..."}.
export function decodeReply(status: number, body: string): { ok: true; value: unknown } | { ok: false; message: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return { ok: false, message: `the launcher answered ${status} without a readable body` };
  }
  if (parsed !== null && typeof parsed === 'object') {
    const record = parsed as Record<string, unknown>;
    if (typeof record.error === 'string') return { ok: false, message: record.error };
    if (status === 200 && 'result' in record) return { ok: true, value: record.result ?? null };
  }
  return { ok: false, message: `the launcher answered ${status} with an unexpected body` };
}

export interface Transport {
  fetch(input: string, init: RequestInit): Promise<{ status: number; text(): Promise<string> }>;
  openEvents(url: string): EventSourceLike;
  reloadPage(): void;
}

export interface EventSourceLike {
  readonly readyState?: number;
  addEventListener(name: string, listener: (event: MessageEvent<string>) => void): void;
  removeEventListener(name: string, listener: (event: MessageEvent<string>) => void): void;
  close(): void;
}

export class Bridge {
  private events: EventSourceLike | null = null;
  private readonly goneCallbacks = new Set<() => void>();
  private gone = false;
  private probing = false;
  private readonly subscriptions = new Map<
    string,
    { callbacks: Set<EventCallback>; listener: (event: MessageEvent<string>) => void }
  >();

  constructor(
    private readonly token: string,
    private readonly transport: Transport,
  ) {}

  // Calls an App operation with its arguments in order.
  call<N extends OperationName>(operation: N, ...args: OperationArgs<N>): Promise<OperationResult<N>> {
    return this.post(`/bridge/${encodeURIComponent(operation)}`, args) as Promise<OperationResult<N>>;
  }

  // Subscribes to a named event for every delivery; returns a function that removes this one
  // subscription.
  on(name: LauncherEventName, callback: EventCallback): () => void {
    let subscription = this.subscriptions.get(name);
    if (!subscription) {
      const callbacks = new Set<EventCallback>();
      const listener = (event: MessageEvent<string>) => {
        let payload: unknown = null;
        try {
          payload = JSON.parse(event.data);
        } catch (err) {
          console.error(`Malformed payload of event ${name}`, err);
          return;
        }
        for (const cb of [...callbacks]) cb(payload);
      };
      subscription = { callbacks, listener };
      this.subscriptions.set(name, subscription);
      this.stream().addEventListener(name, listener);
    }
    subscription.callbacks.add(callback);
    return () => {
      subscription.callbacks.delete(callback);
    };
  }

  // Removes every subscription of the named events.
  off(...names: LauncherEventName[]): void {
    for (const name of names) {
      const subscription = this.subscriptions.get(name);
      if (!subscription) continue;
      this.events?.removeEventListener(name, subscription.listener);
      this.subscriptions.delete(name);
    }
    if (this.subscriptions.size === 0 && this.goneCallbacks.size === 0 && this.events) {
      this.events.close();
      this.events = null;
    }
  }

  readonly shell = {
    quit: (): Promise<void> => this.post('/shell/quit', []).then(() => undefined),
    minimise: (): Promise<void> => this.post('/shell/minimise', []).then(() => undefined),
    // True in the launcher's window, false in a browser tab (browser mode).
    inWindow: (): Promise<boolean> => this.post('/shell/window', []).then((v) => v !== false),
    // The window reloads the page itself; a browser tab is reloaded here.
    reload: async (): Promise<void> => {
      const done = await this.post('/shell/reload', []);
      if (done !== true) this.transport.reloadPage();
    },
    openURL: (url: string): Promise<void> => this.post('/shell/open-url', [url]).then(() => undefined),
    startDrag: (): Promise<void> => this.post('/shell/drag', []).then(() => undefined),
    // Tells the launcher that the page's document is ready (its DOM-ready hook).
    domReady: (): Promise<void> => this.post('/shell/dom-ready', []).then(() => undefined),
  };

  // Answers a message box that the shell asked the page to draw ("shell:dialog").
  answerDialog(id: number, button: 'Yes' | 'No' | 'Ok'): Promise<void> {
    return this.post('/shell/dialog-answer', { id, button }).then(() => undefined);
  }

  // Resolves once the event stream is connected, or after `timeoutMs` (events sent before the
  // stream connects are missed, so the page announces itself ready only after this).
  eventsConnected(timeoutMs: number): Promise<void> {
    const stream = this.stream();
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        stream.removeEventListener('open', done);
        resolve();
      };
      const timer = setTimeout(done, timeoutMs);
      stream.addEventListener('open', done);
      if (stream.readyState === 1) done();
    });
  }

  // Calls `callback` once the launcher has ended: its event stream broke and nothing answers the
  // page any more (or another launcher on the same port refuses this page's token).
  onGone(callback: () => void): void {
    this.goneCallbacks.add(callback);
    this.stream();
  }

  private stream(): EventSourceLike {
    if (!this.events) {
      this.events = this.transport.openEvents(`/events?token=${encodeURIComponent(this.token)}`);
      // The browser reconnects a broken stream by itself, and says so with an error event after
      // every failed attempt; each time the launcher is asked whether it is still there.
      this.events.addEventListener('error', () => void this.checkGone());
    }
    return this.events;
  }

  private async checkGone(): Promise<void> {
    if (this.gone || this.probing || this.goneCallbacks.size === 0) return;
    this.probing = true;
    let gone: boolean;
    try {
      const response = await this.transport.fetch('/shell/window', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': this.token },
        body: '[]',
      });
      gone = response.status === 403;
    } catch {
      gone = true;
    } finally {
      this.probing = false;
    }
    if (gone) this.markGone();
  }

  // Also when the page itself quit the launcher.
  markGone(): void {
    if (this.gone) return;
    this.gone = true;
    this.events?.close();
    this.events = null;
    for (const callback of this.goneCallbacks) callback();
  }

  private async post(path: string, payload: unknown): Promise<unknown> {
    let status: number;
    let body: string;
    try {
      const response = await this.transport.fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': this.token },
        body: JSON.stringify(payload),
      });
      status = response.status;
      body = await response.text();
    } catch (err) {
      throw new Error(`the launcher cannot be reached: ${err instanceof Error ? err.message : String(err)}`);
    }
    const reply = decodeReply(status, body);
    if (!reply.ok) throw new Error(reply.message);
    return reply.value;
  }
}

const TOKEN_KEY = 'kestrune.token';

function browserBridge(): Bridge {
  let stored: string | null = null;
  try {
    stored = sessionStorage.getItem(TOKEN_KEY);
  } catch {
    // Storage may be off; the fragment is enough.
  }
  const token = tokenFrom(window.location.hash, stored);
  try {
    sessionStorage.setItem(TOKEN_KEY, token);
  } catch {
    // See above.
  }
  return new Bridge(token, {
    fetch: (input, init) => window.fetch(input, init),
    openEvents: (url) => new EventSource(url),
    reloadPage: () => window.location.reload(),
  });
}

// The page's bridge (created on first use, so that tests of other modules need no window).
let instance: Bridge | null = null;
export function bridge(): Bridge {
  instance ??= browserBridge();
  return instance;
}
