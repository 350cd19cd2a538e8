import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiRequest, CoreCallError, errorKey, forgetCoreInfo, readEvents } from '../../src/core/client';
import { installFetch, installHost, json, type Route } from './fakes';

const BASE = 'http://127.0.0.1:47321';

// A host whose "core_info" hands out tok1, tok2, … at each call.
function hostWithTokens() {
  let n = 0;
  return installHost({ core_info: () => ({ base: BASE, token: `tok${++n}` }) });
}

beforeEach(() => forgetCoreInfo());
afterEach(() => vi.unstubAllGlobals());

describe('apiRequest', () => {
  it('sends the token, and a JSON body only when there is one', async () => {
    hostWithTokens();
    const calls = installFetch({ 'PUT /settings': () => json(200, { theme: 'dark' }), 'POST /logout': () => json(204) });
    expect(await apiRequest('PUT', '/settings', { theme: 'dark' })).toEqual({ theme: 'dark' });
    expect(await apiRequest('POST', '/logout')).toBeUndefined();
    expect(calls.map((c) => [c.method, c.url, c.auth, c.body])).toEqual([
      ['PUT', `${BASE}/settings`, 'Bearer tok1', { theme: 'dark' }],
      ['POST', `${BASE}/logout`, 'Bearer tok1', undefined],
    ]);
  });

  it('asks the host again after a 401 and repeats the call once', async () => {
    const host = hostWithTokens();
    const calls = installFetch({ 'GET /state': (c) => (c.auth === 'Bearer tok2' ? json(200, { status: 'disconnected' }) : json(401, { error: 'unauthorized' })) });
    expect(await apiRequest('GET', '/state')).toEqual({ status: 'disconnected' });
    expect(host.calls).toEqual(['core_info', 'core_info']);
    expect(calls.map((c) => c.auth)).toEqual(['Bearer tok1', 'Bearer tok2']);
    // the new address is kept for the next call
    await apiRequest('GET', '/state');
    expect(host.calls).toHaveLength(2);
  });

  it('fails with the body code on a second 401, after exactly two calls', async () => {
    const host = hostWithTokens();
    const calls = installFetch({ 'GET /state': () => json(401, { error: 'unauthorized' }) });
    await expect(apiRequest('GET', '/state')).rejects.toEqual(new CoreCallError(401, 'unauthorized'));
    expect(calls).toHaveLength(2);
    expect(host.calls).toEqual(['core_info', 'core_info']);
  });

  // [when the call is abandoned, the calls sent]
  it.each<[string, number]>([
    ['before it is sent', 0],
    ['while its 401 is on the way', 1],
  ])('gives up a call abandoned %s: never repeated, failing with the abort', async (_, sent) => {
    const host = hostWithTokens();
    const abandon = new AbortController();
    if (sent === 0) abandon.abort();
    const calls = installFetch({
      'GET /account': () => {
        abandon.abort();
        return json(401, { error: 'unauthorized' });
      },
    });
    const failure = await apiRequest('GET', '/account', undefined, { signal: abandon.signal }).catch((err: unknown) => err);
    expect(failure).toBe(abandon.signal.reason);
    expect(calls).toHaveLength(sent);
    expect(host.calls).toEqual(['core_info']);
  });

  it.each<[string, Route, number, string]>([
    ['the body code', () => json(400, { error: 'invalid_email' }), 400, 'invalid_email'],
    ['no code in the body', () => json(500, { message: 'x' }), 500, 'error'],
    ['an empty code', () => json(502, { error: '' }), 502, 'error'],
    ['a body that is not JSON', () => new Response('<html>', { status: 403 }), 403, 'error'],
    ['no body', () => json(404), 404, 'error'],
  ])('maps a refusal with %s', async (_, route, status, code) => {
    hostWithTokens();
    installFetch({ 'POST /login/code': route });
    await expect(apiRequest('POST', '/login/code', {})).rejects.toEqual(new CoreCallError(status, code));
  });

  it('reports an unreachable core, a refused core_info and a plain browser as core_not_running', async () => {
    hostWithTokens();
    installFetch({});
    await expect(apiRequest('GET', '/state')).rejects.toEqual(new CoreCallError(0, 'core_not_running'));

    forgetCoreInfo();
    installHost({
      core_info: () => {
        throw 'core_not_running';
      },
    });
    await expect(apiRequest('GET', '/state')).rejects.toEqual(new CoreCallError(0, 'core_not_running'));

    forgetCoreInfo();
    vi.stubGlobal('window', {});
    const calls = installFetch({ 'GET /state': () => json(200, {}) });
    await expect(apiRequest('GET', '/state')).rejects.toEqual(new CoreCallError(0, 'core_not_running'));
    expect(calls).toHaveLength(0);
  });

  it('asks the host once for calls made at the same moment', async () => {
    const host = hostWithTokens();
    installFetch({ 'GET /state': () => json(200, {}), 'GET /settings': () => json(200, {}) });
    await Promise.all([apiRequest('GET', '/state'), apiRequest('GET', '/settings')]);
    expect(host.calls).toEqual(['core_info']);
  });

  it('keeps the old address when a refresh fails', async () => {
    let refuse = false;
    installHost({
      core_info: () => {
        if (refuse) throw 'core_not_running';
        return { base: BASE, token: 'old' };
      },
    });
    const calls = installFetch({ 'GET /state': (c) => (c.auth === 'Bearer old' && !refuse ? json(200, {}) : json(401, { error: 'unauthorized' })) });
    await apiRequest('GET', '/state');
    refuse = true;
    await expect(apiRequest('GET', '/state')).rejects.toEqual(new CoreCallError(0, 'core_not_running'));
    refuse = false;
    await apiRequest('GET', '/state');
    expect(calls.map((c) => c.auth)).toEqual(['Bearer old', 'Bearer old', 'Bearer old']);
  });
});

describe('errorKey', () => {
  it.each<[unknown, string]>([
    [new CoreCallError(400, 'invalid_code'), 'errors.invalid_code'],
    [new CoreCallError(0, 'core_not_running'), 'errors.core_not_running'],
    [new CoreCallError(501, 'proxy_unsupported'), 'errors.proxy_unsupported'],
    [new CoreCallError(400, 'country_required'), 'errors.generic'],
    [new CoreCallError(0, 'stream_failed'), 'errors.generic'],
    [new Error('invalid_code'), 'errors.generic'],
    ['invalid_code', 'errors.generic'],
  ])('%s → %s', (err, key) => {
    expect(errorKey(err)).toBe(key);
  });
});

// A streaming answer made of these byte chunks.
function stream(chunks: (string | Uint8Array)[]): Response {
  const enc = new TextEncoder();
  return new Response(
    new ReadableStream({
      start(c) {
        for (const chunk of chunks) c.enqueue(typeof chunk === 'string' ? enc.encode(chunk) : chunk);
        c.close();
      },
    }),
  );
}

describe('readEvents', () => {
  it('decodes records split across chunks, joined data lines and characters split between chunks', async () => {
    hostWithTokens();
    const city = new TextEncoder().encode('event: state\ndata: {"city":"Zürich"}\n\n');
    const cut = city.indexOf(0xc3) + 1; // inside the two bytes of "ü"
    installFetch({
      'GET /events': () =>
        stream([
          ': ping\n\nevent: rel',
          'ay\ndata: {"enabled":',
          'true}\n\n',
          'event: error\ndata: {"code":\ndata:   "connect_failed"}\n\n',
          ': ping\n\nevent: state\ndata: not json\n\nevent: offline\ndata: {"attempt":1}\n\n',
          city.slice(0, cut),
          city.slice(cut),
          'event: state\ndata: {"unfinished":',
        ]),
    });
    const seen: [string, unknown][] = [];
    await readEvents((name, data) => {
      if (name === 'offline') throw new Error('a failing handler skips only its record');
      seen.push([name, data]);
    }, new AbortController().signal);
    expect(seen).toEqual([
      ['relay', { enabled: true }],
      ['error', { code: 'connect_failed' }],
      ['state', { city: 'Zürich' }],
    ]);
  });

  it('names a record without an event line "message"', async () => {
    hostWithTokens();
    installFetch({ 'GET /events': () => stream(['data: 1\n\n']) });
    const seen: [string, unknown][] = [];
    await readEvents((name, data) => seen.push([name, data]), new AbortController().signal);
    expect(seen).toEqual([['message', 1]]);
  });

  it('fails with stream_failed and refreshes the address after a 401', async () => {
    const host = hostWithTokens();
    const calls = installFetch({ 'GET /events': (c) => json(c.auth === 'Bearer tok1' ? 401 : 500, { error: 'no_stream' }) });
    const signal = new AbortController().signal;
    await expect(readEvents(() => {}, signal)).rejects.toEqual(new CoreCallError(401, 'stream_failed'));
    await expect(readEvents(() => {}, signal)).rejects.toEqual(new CoreCallError(500, 'stream_failed'));
    expect(host.calls).toEqual(['core_info', 'core_info']);
    expect(calls.map((c) => c.auth)).toEqual(['Bearer tok1', 'Bearer tok2']);
  });
});
