import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFetch, installHost, installStorage, json, type Route } from './fakes';

const BASE = 'http://127.0.0.1:47321';
const relayOff = { enabled: false, capGb: 0 };

type Store = typeof import('../../src/core/state') & typeof import('../../src/core/actions') & typeof import('../../src/core/loop');

// A fresh page: new store and loop, the host answering core_info and service_status.
async function page(service: unknown = { bundled: false, installed: false, appVersion: '1.0.0' }): Promise<Store> {
  installHost({ core_info: () => ({ base: BASE, token: 't' }), service_status: () => service });
  const [state, actions, loop] = await Promise.all([
    import('../../src/core/state'),
    import('../../src/core/actions'),
    import('../../src/core/loop'),
  ]);
  return { ...state, ...actions, ...loop };
}

function routeLog(calls: { method: string; url: string; body: unknown }[]) {
  return calls.map((c) => `${c.method} ${new URL(c.url).pathname}${c.body === undefined ? '' : ` ${JSON.stringify(c.body)}`}`);
}

beforeEach(() => vi.resetModules());
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('connecting and the user’s sharing choice', () => {
  const routes = (relay: Route = () => json(200, { enabled: true, capGb: 7 })): Record<string, Route> => ({
    'PUT /relay': relay,
    'POST /connect': () => json(202, { status: 'preparing' }),
  });

  it.each<[string, Record<string, string>, unknown, string[]]>([
    ['no choice recorded: no consent is sent', {}, relayOff, ['POST /connect {"country":"FR","mode":"vpn"}']],
    ['sharing turned off by the user', { 'tormel.sharing': 'off' }, relayOff, ['POST /connect {"country":"FR","mode":"vpn"}']],
    [
      'sharing chosen, now off: turned back on with the known cap',
      { 'tormel.sharing': 'on' },
      { enabled: false, capGb: 7 },
      ['PUT /relay {"enabled":true,"capGb":7,"consent":true}', 'POST /connect {"country":"FR","mode":"vpn"}'],
    ],
    [
      'sharing chosen, no cap known: 5 GB',
      { 'tormel.sharing': 'on' },
      relayOff,
      ['PUT /relay {"enabled":true,"capGb":5,"consent":true}', 'POST /connect {"country":"FR","mode":"vpn"}'],
    ],
    ['sharing already on', { 'tormel.sharing': 'on' }, { enabled: true, capGb: 3 }, ['POST /connect {"country":"FR","mode":"vpn"}']],
  ])('%s', async (_, stored, relay, expected) => {
    installStorage(stored);
    const calls = installFetch(routes());
    const store = await page();
    store.coreStore.relay = relay as never;
    await store.connectTo('FR');
    expect(routeLog(calls)).toEqual(expected);
    expect(store.coreStore.state).toEqual({ status: 'preparing' });
  });

  it('connects even when turning sharing back on fails', async () => {
    installStorage({ 'tormel.sharing': 'on' });
    const calls = installFetch(routes(() => json(400, { error: 'consent_required' })));
    const store = await page();
    await store.connectTo('JP', 'proxy');
    expect(routeLog(calls)).toEqual([
      'PUT /relay {"enabled":true,"capGb":5,"consent":true}',
      'POST /connect {"country":"JP","mode":"proxy"}',
    ]);
  });

  it.each<[string, [boolean, number, boolean], Route, string | undefined]>([
    ['on with consent, accepted', [true, 5, true], () => json(200, { enabled: true }), 'on'],
    ['on with consent, refused', [true, 5, true], () => json(400, { error: 'consent_required' }), undefined],
    ['on without consent', [true, 5, false], () => json(200, { enabled: true }), undefined],
    ['off, even when the call fails', [false, 5, false], () => json(500, { error: 'x' }), 'off'],
  ])('records the choice: %s', async (_, args, relay, recorded) => {
    const storage = installStorage();
    installFetch({ 'PUT /relay': relay });
    const store = await page();
    await store.setSharing(...args).catch(() => {});
    expect(storage.get('tormel.sharing')).toBe(recorded);
  });
});

describe('events', () => {
  it('empties the signed-in keys on sign-out and reloads them on sign-in', async () => {
    installStorage();
    const calls = installFetch({
      'GET /countries': () => json(200, [{ code: 'FR' }]),
      'GET /relay': () => json(200, relayOff),
      'GET /verification': () => json(200, null),
    });
    const store = await page();
    Object.assign(store.coreStore, {
      state: { status: 'disconnected' },
      settings: { language: 'fr' },
      countries: [{ code: 'DE' }],
      relay: { enabled: true },
      account: { user: {} },
      verification: { checks: [] },
      receipt: { hash: 'h' },
    });
    store.applyEvent('state', { status: 'signedOut' });
    expect(store.coreStore).toMatchObject({ countries: [], relay: null, account: null, verification: null, receipt: null });
    expect(store.coreStore.settings).toEqual({ language: 'fr' });
    expect(calls).toHaveLength(0);

    store.applyEvent('state', { status: 'disconnected' });
    await vi.waitFor(() => expect(store.coreStore.countries).toEqual([{ code: 'FR' }]));
    expect(routeLog(calls).sort()).toEqual(['GET /countries', 'GET /relay', 'GET /verification']);
  });

  it.each<[string, (s: Store) => unknown]>([
    ['the user signs out here', (s) => s.requestLogout()],
    ['the core says signed out', (s) => s.applyEvent('state', { status: 'signedOut' })],
  ])('drops a signed-in load still on its way when %s', async (_, signOut) => {
    installStorage();
    let answer: (r: Response) => void = () => {};
    const calls = installFetch({
      'GET /account': () => new Promise<Response>((r) => (answer = r)),
      'POST /logout': () => json(204),
    });
    const store = await page();
    store.coreStore.state = { status: 'disconnected' } as never;
    const loading = store.loadAccount();
    await vi.waitFor(() => expect(calls).toHaveLength(1));
    await signOut(store);
    answer(json(200, { user: { email: 'before@example.org' } }));
    await expect(loading).rejects.toHaveProperty('name', 'AbortError');
    expect(store.coreStore.account).toBeNull();
  });

  it.each<[string, (s: Store) => Promise<void>, string]>([
    ['connect', (s) => s.connectTo('FR'), 'POST /connect'],
    ['disconnect', (s) => s.requestDisconnect(), 'POST /disconnect'],
    ['cancel', (s) => s.cancelConnecting(), 'POST /connect/cancel'],
  ])('keeps a state event newer than the answer of %s', async (_, action, route) => {
    installStorage();
    let answer: ((r: Response) => void) | undefined;
    installFetch({ [route]: () => new Promise<Response>((r) => (answer = r)) });
    const store = await page();
    store.coreStore.relay = { enabled: true } as never;
    const pending = action(store);
    await vi.waitFor(() => expect(answer).toBeDefined());
    store.applyEvent('state', { status: 'connected' });
    answer!(json(202, { status: 'preparing' }));
    await pending;
    expect(store.coreStore.state).toEqual({ status: 'connected' });

    // Without an event meanwhile the answer is the newest state.
    answer = undefined;
    const again = action(store);
    await vi.waitFor(() => expect(answer).toBeDefined());
    answer!(json(200, { status: 'disconnected' }));
    await again;
    expect(store.coreStore.state).toEqual({ status: 'disconnected' });
  });

  it('passes every event but "state" to its listeners, after the store took it', async () => {
    installStorage();
    installFetch({});
    const store = await page();
    const heard: unknown[] = [];
    const stop = store.onCoreEvent((name, data, state) => heard.push([name, data, state?.status, store.coreStore.relay]));
    store.applyEvent('state', { status: 'offline' });
    store.applyEvent('offline', { attempt: 1 });
    store.applyEvent('relay', { enabled: true });
    stop();
    store.applyEvent('verification_failed', {});
    expect(heard).toEqual([
      ['offline', { attempt: 1 }, 'offline', null],
      ['relay', { enabled: true }, 'offline', { enabled: true }],
    ]);
  });

  it('takes a relay event and reloads the verification after connected', async () => {
    installStorage();
    const calls = installFetch({ 'GET /verification': () => json(200, { receipt: { hash: 'abc' } }) });
    const store = await page();
    store.applyEvent('relay', { enabled: true, capGb: 3 });
    expect(store.coreStore.relay).toEqual({ enabled: true, capGb: 3 });
    store.applyEvent('disconnected', {});
    expect(calls).toHaveLength(0);
    store.applyEvent('connected', {});
    await vi.waitFor(() => expect(store.coreStore.receipt).toEqual({ hash: 'abc' }));
  });
});

describe('sharing answers and relay events', () => {
  const stale = { enabled: true, serving: true, pausedUntil: 9 };
  const fresh = { enabled: true, serving: false, pausedUntil: 9, reason: 'paused' };

  // [case, an event lands while the pause is answered, calls, the view kept]
  it.each<[string, boolean, string[], object]>([
    ['no event meanwhile: the answer stands', false, ['POST /relay/pause {"minutes":60}'], stale],
    ['an event overtook the answer: the view is read again', true, ['POST /relay/pause {"minutes":60}', 'GET /relay'], fresh],
  ])('%s', async (_, overtaken, expected, kept) => {
    installStorage();
    let store: Awaited<ReturnType<typeof page>>;
    const calls = installFetch({
      'POST /relay/pause': () => {
        if (overtaken) store.applyEvent('relay', fresh);
        return json(200, stale);
      },
      'GET /relay': () => json(200, fresh),
    });
    store = await page();
    await store.pauseSharing(60);
    await vi.waitFor(() => expect([routeLog(calls), store.coreStore.relay]).toEqual([expected, kept]));
  });
});

describe('signing in', () => {
  it.each<[string, boolean, boolean, string[]]>([
    [
      'a first sign-in loads the lists at once and records onboarding',
      false,
      false,
      ['POST /login/verify {"email":"a@b.c","code":"123456"}', 'GET /countries', 'GET /relay', 'GET /verification', 'PUT /settings {"onboarded":true}'],
    ],
    [
      'the state event came first: no second load',
      true,
      true,
      ['POST /login/verify {"email":"a@b.c","code":"123456"}'],
    ],
  ])('%s', async (_, onboarded, eventFirst, expected) => {
    installStorage();
    const calls = installFetch({
      'POST /login/verify': () => json(200, { status: 'disconnected' }),
      'PUT /settings': () => json(200, { onboarded: true, language: 'fr', theme: 'auto' }),
      'GET /countries': () => json(200, []),
      'GET /relay': () => json(200, relayOff),
      'GET /verification': () => json(200, null),
    });
    const store = await page();
    Object.assign(store.coreStore, { settings: { onboarded }, state: { status: eventFirst ? 'disconnected' : 'signedOut' } });
    await store.verifyCode('a@b.c', '123456');
    await vi.waitFor(() => expect(routeLog(calls).sort()).toEqual([...expected].sort()));
    expect(store.coreStore.state?.status).toBe('disconnected');
  });
});

describe('service version', () => {
  it.each<[string, unknown, Route, boolean]>([
    ['same version', { bundled: true, installed: true, appVersion: '1.0.0' }, () => json(200, { version: '1.0.0' }), false],
    ['another version', { bundled: true, installed: true, appVersion: '1.0.0' }, () => json(200, { version: '0.9.0' }), true],
    ['no version', { bundled: true, installed: true, appVersion: '1.0.0' }, () => json(200, { version: '' }), false],
    ['not installed', { bundled: true, installed: false, appVersion: '1.0.0' }, () => json(200, { version: '0.9.0' }), false],
    ['not carried', { bundled: false, installed: true, appVersion: '1.0.0' }, () => json(200, { version: '0.9.0' }), false],
    ['health fails', { bundled: true, installed: true, appVersion: '1.0.0' }, () => json(500), false],
  ])('%s', async (_, service, health, outdated) => {
    installStorage();
    installFetch({ 'GET /health': health });
    const store = await page(service);
    store.coreStore.serviceOutdated = !outdated;
    await store.checkServiceVersion();
    expect(store.coreStore.serviceOutdated).toBe(outdated);
  });
});

describe('connection loop', () => {
  it('marks the core down, retries every 2 s and recovers', async () => {
    vi.useFakeTimers();
    installStorage();
    let up = false;
    const down: Route = () => {
      throw new TypeError('Failed to fetch');
    };
    const calls = installFetch({
      'GET /state': (c) => (up ? json(200, { status: 'signedOut' }) : down(c)),
      'GET /settings': (c) => (up ? json(200, { language: 'en', theme: 'dark', onboarded: false }) : down(c)),
      'GET /events': (c) => (up ? new Response(new ReadableStream()) : down(c)),
    });
    const store = await page();
    store.startCoreLoop();
    await vi.advanceTimersByTimeAsync(0); // the first attempt fails without waiting
    expect(store.coreStore.coreDown).toBe(true);
    expect(store.coreStore).toMatchObject({ ready: false, state: null });

    const before = calls.length;
    await vi.advanceTimersByTimeAsync(1999);
    expect(calls.length).toBe(before);
    up = true;
    await vi.advanceTimersByTimeAsync(1);
    expect(store.coreStore).toMatchObject({ ready: true, coreDown: false, state: { status: 'signedOut' }, settings: { language: 'en' } });
    expect(routeLog(calls).slice(-3).sort()).toEqual(['GET /events', 'GET /settings', 'GET /state']);
    store.stopCoreLoop();
  });

  // [whether the attempt reaches the core, what the store shows after it]
  it.each<[string, boolean, object]>([
    ['reached', true, { ready: true, coreDown: false }],
    ['not reached', false, { ready: false, coreDown: true }],
  ])('a restart settles only once its first attempt has ended (core %s)', async (_, reached, shown) => {
    vi.useFakeTimers();
    installStorage();
    let respond: () => void = () => {};
    const calls = installFetch({
      'GET /state': () =>
        new Promise<Response>((ok, refused) => {
          respond = () => (reached ? ok(json(200, { status: 'signedOut' })) : refused(new TypeError('Failed to fetch')));
        }),
      'GET /settings': () => json(200, { language: 'fr', theme: 'auto', onboarded: true }),
      'GET /events': () => new Response(new ReadableStream()),
    });
    const store = await page();
    let settled = false;
    const restarted = store.restartCoreLoop().then(() => (settled = true));
    await vi.waitFor(() => expect(routeLog(calls)).toContain('GET /state'));
    expect(settled).toBe(false);

    respond();
    await restarted;
    expect(store.coreStore).toMatchObject(shown);
    store.stopCoreLoop();
  });
});
