import { describe, expect, it, vi } from 'vitest';

import { Bridge, decodeReply, tokenFrom, type EventSourceLike, type Transport } from './bridge';

describe('tokenFrom', () => {
  it.each([
    ['#token=abc123', null, 'abc123'],
    ['#x=1&token=ABCdef', null, 'ABCdef'],
    ['', 'stored', 'stored'],
    ['#token=', 'stored', 'stored'],
    ['#token=zz', null, ''],
    ['#mytoken=abc', null, ''],
  ])('hash %j with stored %j gives %j', (hash, stored, expected) => {
    expect(tokenFrom(hash, stored)).toBe(expected);
  });
});

describe('decodeReply', () => {
  it.each([
    [200, '{"result":"Hello"}', { ok: true, value: 'Hello' }],
    [200, '{"result":null}', { ok: true, value: null }],
    [200, '{"result":[1,{"a":2}]}', { ok: true, value: [1, { a: 2 }] }],
    [200, '{"error":"account not found"}', { ok: false, message: 'account not found' }],
    [400, '{"error":"Greet takes 1 argument, got 0"}', { ok: false, message: 'Greet takes 1 argument, got 0' }],
    [404, '{"error":"unknown operation: Nope"}', { ok: false, message: 'unknown operation: Nope' }],
    [403, 'not json', { ok: false, message: 'the launcher answered 403 without a readable body' }],
    [500, '{"result":1}', { ok: false, message: 'the launcher answered 500 with an unexpected body' }],
    [200, '[]', { ok: false, message: 'the launcher answered 200 with an unexpected body' }],
  ])('status %i body %s', (status, body, expected) => {
    expect(decodeReply(status, body)).toEqual(expected);
  });
});

class FakeEvents implements EventSourceLike {
  listeners = new Map<string, Set<(event: MessageEvent<string>) => void>>();
  closed = false;
  addEventListener(name: string, listener: (event: MessageEvent<string>) => void) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)!.add(listener);
  }
  removeEventListener(name: string, listener: (event: MessageEvent<string>) => void) {
    this.listeners.get(name)?.delete(listener);
  }
  close() {
    this.closed = true;
  }
  deliver(name: string, data: string) {
    for (const l of this.listeners.get(name) ?? []) l({ data } as MessageEvent<string>);
  }
}

function fakeTransport(answers: Record<string, [number, string]>) {
  const requests: { path: string; init: RequestInit }[] = [];
  const streams: FakeEvents[] = [];
  let reloads = 0;
  const transport: Transport = {
    fetch: async (path, init) => {
      requests.push({ path, init });
      const [status, body] = answers[path] ?? [404, '{"error":"no such route"}'];
      return { status, text: async () => body };
    },
    openEvents: (url) => {
      const stream = new FakeEvents();
      (stream as unknown as { url: string }).url = url;
      streams.push(stream);
      return stream;
    },
    reloadPage: () => {
      reloads++;
    },
  };
  return { transport, requests, streams, reloads: () => reloads };
}

describe('Bridge', () => {
  it('sends the arguments and the token, and resolves or rejects with the exact text', async () => {
    const fake = fakeTransport({
      '/bridge/Greet': [200, '{"result":"Hello Ann, It\'s show time!"}'],
      '/bridge/Logout': [200, '{"error":"account not found"}'],
    });
    const bridge = new Bridge('t0k', fake.transport);
    await expect(bridge.call('Greet', 'Ann')).resolves.toBe("Hello Ann, It's show time!");
    await expect(bridge.call('Logout', 'id-1')).rejects.toThrow(/^account not found$/);
    expect(fake.requests[0]!.init.body).toBe('["Ann"]');
    expect((fake.requests[0]!.init.headers as Record<string, string>)['X-Bridge-Token']).toBe('t0k');
  });

  it('rejects with a clear text when the launcher cannot be reached', async () => {
    const bridge = new Bridge('t', {
      fetch: () => Promise.reject(new TypeError('Failed to fetch')),
      openEvents: () => new FakeEvents(),
      reloadPage: () => {},
    });
    await expect(bridge.call('Greet', 'x')).rejects.toThrow('the launcher cannot be reached: Failed to fetch');
  });

  it('delivers events to every subscriber until the names are switched off', () => {
    const fake = fakeTransport({});
    const bridge = new Bridge('t k', fake.transport);
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    bridge.on('update_status', (p) => seen.push(['a', p]));
    const stopB = bridge.on('update_status', (p) => seen.push(['b', p]));
    bridge.on('download_progress', (p) => seen.push(['c', p]));
    expect(fake.streams).toHaveLength(1);
    expect((fake.streams[0] as unknown as { url: string }).url).toBe('/events?token=t%20k');

    const stream = fake.streams[0]!;
    stream.deliver('update_status', '"downloading"');
    stopB();
    stream.deliver('update_status', '"paused"');
    stream.deliver('download_progress', '{"percent":5}');
    stream.deliver('update_status', 'not json');
    expect(seen).toEqual([
      ['a', 'downloading'],
      ['b', 'downloading'],
      ['a', 'paused'],
      ['c', { percent: 5 }],
    ]);

    bridge.off('update_status', 'download_progress');
    stream.deliver('update_status', '"idle"');
    expect(seen).toHaveLength(4);
    expect(stream.closed).toBe(true);
    expect(consoleError).toHaveBeenCalledWith('Malformed payload of event update_status', expect.any(SyntaxError));
    consoleError.mockRestore();
  });

  it('reloads the page itself only when the shell did not', async () => {
    const byWindow = fakeTransport({ '/shell/reload': [200, '{"result":true}'] });
    await new Bridge('t', byWindow.transport).shell.reload();
    expect(byWindow.reloads()).toBe(0);

    const byTab = fakeTransport({ '/shell/reload': [200, '{"result":false}'] });
    await new Bridge('t', byTab.transport).shell.reload();
    expect(byTab.reloads()).toBe(1);
  });

  it.each<[string, Transport['fetch'], boolean]>([
    ['nothing answers', () => Promise.reject(new TypeError('Failed to fetch')), true],
    ['another launcher refuses the token', async () => ({ status: 403, text: async () => '{"error":"forbidden"}' }), true],
    ['the launcher still answers', async () => ({ status: 200, text: async () => '{"result":false}' }), false],
  ])('a broken event stream: %s', async (_name, fetch, gone) => {
    const streams: FakeEvents[] = [];
    const bridge = new Bridge('t', {
      fetch,
      openEvents: () => {
        streams.push(new FakeEvents());
        return streams.at(-1)!;
      },
      reloadPage: () => {},
    });
    let calls = 0;
    bridge.onGone(() => calls++);
    streams[0]!.deliver('error', '');
    await vi.waitFor(() => expect(calls).toBe(gone ? 1 : 0));
    await new Promise((r) => setTimeout(r, 10));
    // Said once, however often the browser's reconnection fails.
    streams[0]!.deliver('error', '');
    await new Promise((r) => setTimeout(r, 10));
    expect([calls, streams[0]!.closed]).toEqual([gone ? 1 : 0, gone]);
  });
});
