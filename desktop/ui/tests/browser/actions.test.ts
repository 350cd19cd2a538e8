// What the user's actions lead to, in Chromium against the real simulated core with the page's requests
// watched (tests/bridge/core-watch.js): every action that calls the core runs once at a time and keeps
// its control busy until the answer, even when clicked twice; a message appears where the user is
// looking, in both languages; an app name typed while the list is being saved is not lost; a long
// address can be read whole; what the user no longer needs after signing out is not asked for.
import type { Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { CountryInfo, State } from '../../src/core/types';
import { coreWatchSource, fakeCalls, openStage, screen, Session, setCoreInfo, until, type Core, type Stage } from './harness';

let stage: Stage;
let core: Core;
let session: Session;

beforeAll(async () => {
  stage = await openStage('ines@example.org');
  core = stage.core;
  session = await Session.open(stage.browser, stage.site, { initScript: coreWatchSource });
}, 60_000);
afterAll(() => stage?.close());
afterEach(() => {
  expect(session.errors).toEqual([]);
});

// The core watcher of a page.
type Watcher = { calls: string[]; ends: string[]; hold(key: string): void; waiting(key: string): number; release(key: string): void };
const watcher = () => (window as unknown as { __tormelCore: Watcher }).__tormelCore;
const hold = (page: Page, key: string) => page.evaluate(`(${watcher})().hold(${JSON.stringify(key)})`);
const release = (page: Page, key: string) => page.evaluate(`(${watcher})().release(${JSON.stringify(key)})`);
const waiting = (page: Page, key: string) => page.evaluate(`(${watcher})().waiting(${JSON.stringify(key)})`) as Promise<number>;
const callsTo = async (page: Page, key: string) =>
  ((await page.evaluate(`(${watcher})().calls`)) as string[]).filter((c) => c === key || c.startsWith(`${key} `));
const endsOf = async (page: Page, key: string) =>
  ((await page.evaluate(`(${watcher})().ends`)) as string[]).filter((c) => c.startsWith(`${key} `));

// The element shown on screen: inside the window and not covered by anything else.
const inSight = (l: Locator) =>
  l.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (!r.height || r.top < 0 || r.bottom > innerHeight) return false;
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!top && el.contains(top);
  });

// States of a connection as the simulated core reports them.
const france: CountryInfo = { code: 'FR', name: 'France', city: 'Paris', source: 'server', availability: 'server', ready: true, latencyMs: 8, premium: false, available: true };
const onDemand = (code: string, name: string, city: string): CountryInfo => ({ code, name, city, source: 'demand', availability: 'cold', ready: false, latencyMs: 200, premium: true, available: true });
const connected: State = {
  status: 'connected',
  mode: 'vpn',
  proxy: null,
  replaced: '',
  mock: true,
  user: { id: 'u-1', email: 'ines@example.org', plan: 'premium', credits: 120, devices: { used: 2, max: 5 } },
  deviceId: 'dev-1',
  sessionId: 's-3',
  country: france,
  gateway: { id: 'fra-07', city: 'Francfort', version: '2.4.1', measurement: '89c0e1e0', publishedAt: '2026-11-14T09:00:00Z', sourceUrl: 'https://tormelvpn.com/code/2.4.1', attested: true },
  exit: { kind: 'server', id: 'server-4182', city: 'Paris', ip: '100.28.38.179' },
  route: ['Paris', 'Francfort', 'Paris'],
  connectedAt: Date.now(),
  stats: { rxBytes: 0, txBytes: 0, latencyMs: 214 },
  preparing: null,
  blocked: null,
  offline: null,
  switch: null,
  killSwitch: { enabled: true, active: true },
  publicIp: { ip: '88.163.12.34', city: 'Paris', isp: 'Orange' },
  error: null,
  recents: ['FR'],
};
const offline: State = { ...connected, status: 'offline', offline: { attempt: 1, retryInSeconds: 3 } };
const blocked: State = {
  ...connected,
  status: 'blocked',
  exit: null,
  blocked: { gatewayId: 'fra-07', gatewayCity: 'Francfort', measurement: '52ee2662', version: '2.4.0', reason: 'not_in_registry' },
};
const korea = onDemand('KR', 'Corée du Sud', 'Séoul');
const preparing: State = {
  ...connected,
  status: 'preparing',
  country: korea,
  exit: null,
  gateway: null,
  preparing: {
    country: korea,
    steps: [{ key: 'reserved', state: 'done', ms: 1980 }, { key: 'starting', state: 'active' }, { key: 'verifying', state: 'todo' }, { key: 'encrypting', state: 'todo' }],
    etaSeconds: 6,
    failed: false,
    alternatives: [],
  },
};
const peru = onDemand('PE', 'Pérou', 'Lima');
const prepFailed: State = {
  ...preparing,
  country: peru,
  preparing: { country: peru, steps: null, etaSeconds: 0, failed: true, alternatives: [{ ...france, code: 'CO', name: 'Colombie', city: 'Bogotá' }] },
};

describe('actions that call the core', () => {
  // [screen, the control, the call it makes, the state shown]
  it.each<[string, string | RegExp, string, State]>([
    ['preparing', 'Annuler', 'POST /connect/cancel', preparing],
    ['prepFailed', 'Réessayer', 'POST /connect', prepFailed],
    ['prepFailed', /^Colombie/, 'POST /connect', prepFailed],
    ['prepFailed', 'Tous les pays', 'POST /disconnect', prepFailed],
    ['connected', 'Se déconnecter', 'POST /disconnect', connected],
    ['offline', 'Réessayer maintenant', 'POST /connect', offline],
    ['offline', 'Se déconnecter', 'POST /disconnect', offline],
    ['blocked', 'Choisir un autre pays', 'POST /disconnect', blocked],
  ])('%s: a double click on %s sends one %s and keeps the control busy until its answer', async (name, control, call, state) => {
    const page = await session.load({ coreInfo: core.info }, { core: { state } });
    const button = screen(page, name).getByRole('button', { name: control });
    await button.waitFor();
    await hold(page, call);

    await button.dblclick();
    await until('the call waiting for its answer', () => waiting(page, call));
    expect(await button.isDisabled()).toBe(true);
    expect(await callsTo(page, call)).toHaveLength(1);

    await release(page, call);
    await until('the control free again, or gone with its screen', () =>
      button.evaluateAll((els) => els.every((e) => !(e as HTMLButtonElement).disabled)),
    );
    expect(await callsTo(page, call)).toHaveLength(1);
  });
});

describe('retrying while the core is down', () => {
  it('a double click on Réessayer restarts the connection once, busy until its first attempt ends', async () => {
    const page = await session.load({}, { fakeClock: true });
    const button = screen(page, 'coreDown').getByRole('button', { name: 'Réessayer' });
    await button.waitFor();
    // The page's own retry every 2 s is held still, so that only the button tries again.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
    await setCoreInfo(page, core.info);
    await hold(page, 'GET /state');

    await button.dblclick();
    await until('the attempt waiting for its answer', () => waiting(page, 'GET /state'));
    expect(await button.isDisabled()).toBe(true);
    expect(await callsTo(page, 'GET /state')).toHaveLength(1);

    await release(page, 'GET /state');
    await screen(page, 'countries').waitFor();
    expect(await callsTo(page, 'GET /state')).toHaveLength(1);
  });
});

describe('messages on the sharing screen', () => {
  // [language, the consent message, the reward message]
  it.each([
    ['fr', 'Cochez la case pour accepter les conditions du partage.', 'Récompense obtenue.'],
    ['en', 'Tick the box to accept the sharing terms.', 'Reward redeemed.'],
  ])('appear where the user is looking (%s)', async (language, consent, redeemed) => {
    await core.call('PUT', '/settings', { language, onboarded: true });
    await core.call('PUT', '/relay', { enabled: false, capGb: 5, consent: false });
    const page = await session.load({ coreInfo: core.info });
    const tabs = page.getByRole('navigation');
    await tabs.getByRole('button').last().click();
    await screen(page, 'account').locator('.card-link').first().click();
    await screen(page, 'share').waitFor();

    // The switch is at the bottom of the window: turning it on without consent answers there.
    await page.getByRole('switch').click();
    const alert = page.getByRole('alert');
    await alert.getByText(consent).waitFor();
    await until('the consent message in sight', () => inSight(alert));
    expect(await callsTo(page, 'PUT /relay')).toEqual([]);

    // The rewards are at the top: scrolled down to the switch, a redeemed reward answers up there.
    await page.locator('[data-reward="premium_country_24h"] button').click();
    const status = page.getByRole('status');
    await status.getByText(redeemed).waitFor();
    await until('the reward message in sight', () => inSight(status));
  });
});

describe('apps outside the tunnel', () => {
  it('keeps a name typed while the list is being saved, and saves it after', async () => {
    await core.call('PUT', '/settings', { language: 'fr', excludedApps: ['Mail'] });
    const page = await session.load({ coreInfo: core.info });
    await page.getByRole('navigation').getByRole('button', { name: 'Compte' }).click();
    await page.getByRole('button', { name: 'Réglages avancés' }).click();
    await page.locator('[data-app="Mail"]').waitFor();

    await page.getByRole('button', { name: 'Ajouter une application' }).click();
    const field = page.getByPlaceholder('Nom de l’application');
    await field.fill('Slack');
    await hold(page, 'PUT /settings');
    await page.getByRole('button', { name: 'Retirer' }).click();
    await until('the removal waiting', () => waiting(page, 'PUT /settings'));
    await field.press('Enter');
    expect(await field.inputValue()).toBe('Slack');

    await release(page, 'PUT /settings');
    await page.locator('[data-app="Slack"]').waitFor();
    expect(await page.locator('[data-app="Mail"]').count()).toBe(0);
    expect(await callsTo(page, 'PUT /settings')).toEqual(['PUT /settings {"excludedApps":[]}', 'PUT /settings {"excludedApps":["Slack"]}']);
    expect(await core.call('GET', '/settings')).toMatchObject({ excludedApps: ['Slack'] });
  });
});

describe('the account tab', () => {
  it('gives a long address cut on screen its whole text, as a tooltip and to assistive technology', async () => {
    const email = 'marie-christine.delafontaine-beaumont@association-des-usagers.example.org';
    const page = await session.load({ coreInfo: core.info }, { core: { state: { ...connected, user: { ...connected.user, email } } } });
    // The account as the core holds it would name its own user: the screen shows the state's.
    await hold(page, 'GET /account');
    await page.getByRole('navigation').getByRole('button', { name: 'Compte' }).click();
    const heading = page.getByRole('heading', { level: 1, name: email, exact: true });
    await heading.waitFor();
    expect(await heading.evaluate((h) => h.scrollWidth > h.clientWidth)).toBe(true);
    expect(await heading.getAttribute('title')).toBe(email);
    await release(page, 'GET /account');
  });

  it('abandons the account request of a user who signed out at once: no 401, no second try', async () => {
    const page = await session.load({ coreInfo: core.info });
    await hold(page, 'GET /account');
    await page.getByRole('navigation').getByRole('button', { name: 'Compte' }).click();
    await until('the account asked for', () => waiting(page, 'GET /account'));
    try {
      await page.getByRole('button', { name: 'Se déconnecter' }).click();
      await screen(page, 'login').waitFor();
      const asked = (await fakeCalls(page)).filter((c) => c.cmd === 'core_info').length;

      await release(page, 'GET /account');
      await until('the account request ended', async () => (await endsOf(page, 'GET /account')).length);
      expect(await endsOf(page, 'GET /account')).toEqual(['GET /account aborted']);
      expect(await callsTo(page, 'GET /account')).toHaveLength(1);
      expect((await fakeCalls(page)).filter((c) => c.cmd === 'core_info')).toHaveLength(asked);
    } finally {
      await core.call('POST', '/login/verify', { email: 'ines@example.org', code: '123456' });
    }
  });
});
