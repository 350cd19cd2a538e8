import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RelayView, State } from '../../src/core/types';
import { installHost } from './fakes';

let notify: typeof import('../../src/tray/notify');
beforeEach(async () => {
  vi.resetModules();
  notify = await import('../../src/tray/notify');
});
afterEach(() => vi.unstubAllGlobals());

function state(mode: string, killActive: boolean, city = 'Paris'): State {
  return { status: 'offline', mode, country: { code: 'FR', city }, exit: { city: 'Lyon' }, killSwitch: { enabled: true, active: killActive } } as unknown as State;
}
const relay = (creditsToday: number, reason = '', capGb = 2.5) => ({ creditsToday, reason, capGb }) as RelayView;
const titles = (notes: { title: string }[]) => notes.map((n) => n.title);

describe('notification memory', () => {
  it.each<[string, State, string, string]>([
    ['vpn with the kill switch armed', state('vpn', true), 'Connexion coupée', 'Tormel se reconnecte à Paris. Internet reste bloqué en attendant.'],
    ['vpn without the kill switch', state('vpn', false), 'Connexion coupée', 'Tormel se reconnecte à Paris.'],
    ['proxy', state('proxy', true), 'Proxy coupé', 'Tormel se reconnecte à Paris. Votre navigateur n’a plus de connexion en attendant : rien ne sort en direct.'],
    ['no country city: the exit’s', state('vpn', false, ''), 'Connexion coupée', 'Tormel se reconnecte à Lyon.'],
  ])('offline, %s', (_, s, title, body) => {
    expect(new notify.NotificationMemory().take('offline', {}, s)).toEqual([{ title, body }]);
  });

  it('gives one offline notification until the next connection', () => {
    const memory = new notify.NotificationMemory();
    const s = state('vpn', true);
    const seen = ['offline', 'offline', 'state', 'connected', 'offline', 'offline'].map((name) => memory.take(name, {}, s).length);
    expect(seen).toEqual([1, 0, 0, 0, 1, 0]);
  });

  it('notifies credits by steps of ten, and a new day starts again', () => {
    const memory = new notify.NotificationMemory();
    const seen = [0, 9, 19, 25, 29, 3, 13].map((n) => titles(memory.take('relay', relay(n), null)));
    expect(seen).toEqual([[], [], ['+19 crédits'], [], ['+10 crédits'], [], ['+10 crédits']]);
  });

  it('notifies a reached cap once, again after it cleared, and shares the marker with offline', () => {
    const memory = new notify.NotificationMemory();
    const cap = () => memory.take('relay', relay(0, 'cap'), null);
    expect(cap()).toEqual([{ title: 'Partage en pause', body: 'Plafond du jour atteint : 2,5 Go. Reprise à minuit.' }]);
    expect(cap()).toEqual([]);
    expect(memory.take('relay', relay(0, ''), null)).toEqual([]);
    expect(cap()).toHaveLength(1);
    expect(memory.take('offline', {}, state('vpn', true))).toHaveLength(1);
    expect(cap()).toHaveLength(1);
  });

  it('tells switches and refused gateways every time', () => {
    const memory = new notify.NotificationMemory();
    const sw = { to: { city: 'Osaka' } };
    expect(memory.take('relay_switched', sw, state('vpn', true))).toEqual([
      { title: 'Relais changé', body: 'Toujours à Osaka, sans coupure. Un nouveau reçu a été signé.' },
    ]);
    expect(memory.take('relay_switched', { to: { city: '' } }, state('vpn', true))[0].body).toContain('à Paris,');
    expect(titles(memory.take('verification_failed', {}, null))).toEqual(['Connexion bloquée']);
    expect(memory.take('error', {}, null)).toEqual([]);
  });
});

describe('desktop notifications', () => {
  function page(focused: boolean, answers: Record<string, () => unknown> = {}) {
    const host = installHost({
      'notification|is_permission_granted': () => false,
      'notification|request_permission': () => 'granted',
      'notification|notify': () => null,
      ...answers,
    });
    const doc = { hasFocus: () => focused, hidden: false };
    vi.stubGlobal('document', doc);
    return { host, doc };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('sends nothing while the window has focus, yet remembers the event', async () => {
    const { host, doc } = page(true);
    notify.notifyFromEvent('offline', {}, state('vpn', true));
    await settle();
    expect(host.calls).toEqual([]);
    doc.hasFocus = () => false;
    notify.notifyFromEvent('offline', {}, state('vpn', true));
    await settle();
    expect(host.calls).toEqual([]);
  });

  it('asks for permission once, and again after a failed send', async () => {
    let fail = true;
    const { host } = page(false, {
      'notification|notify': () => {
        if (fail) throw 'no daemon';
        return null;
      },
    });
    notify.notifyFromEvent('verification_failed', {}, null);
    await settle();
    expect(host.calls).toEqual(['notification|is_permission_granted', 'notification|request_permission', 'notification|notify']);
    fail = false;
    host.calls.length = 0;
    for (let i = 0; i < 2; i++) {
      notify.notifyFromEvent('verification_failed', {}, null);
      await settle();
    }
    expect(host.calls).toEqual([
      'notification|is_permission_granted',
      'notification|request_permission',
      'notification|notify',
      'notification|notify',
    ]);
  });

  it('a refused permission is kept: nothing is sent or asked again', async () => {
    const { host } = page(false, { 'notification|request_permission': () => 'denied' });
    for (let i = 0; i < 2; i++) {
      notify.notifyFromEvent('verification_failed', {}, null);
      await settle();
    }
    expect(host.calls).toEqual(['notification|is_permission_granted', 'notification|request_permission']);
  });

  it('a hidden window is notified even when its document kept the focus', async () => {
    const { host, doc } = page(true);
    doc.hidden = true;
    notify.notifyFromEvent('verification_failed', {}, null);
    await settle();
    expect(host.calls.at(-1)).toBe('notification|notify');
  });
});
