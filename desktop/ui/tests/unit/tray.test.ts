import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MenuEntry } from '../../src/bridge';
import type { CountryInfo, RelayView, State } from '../../src/core/types';
import { installHost } from './fakes';

function country(code: string, city: string, latencyMs: number): CountryInfo {
  return { code, name: code, city, source: 'server', availability: '', ready: true, latencyMs, premium: false, available: true };
}
const countries = [country('FR', 'Paris', 8), country('DE', 'Francfort', 12), country('JP', 'Tokyo', 212), country('US', 'New York', 81)];

function state(status: string, extra: Partial<State> = {}): State {
  return {
    status,
    mode: '',
    country: null,
    exit: null,
    stats: { rxBytes: 0, txBytes: 0, latencyMs: 0 },
    publicIp: { ip: '88.163.12.34', city: 'Paris', isp: 'Orange' },
    recents: null,
    killSwitch: { enabled: true, active: false },
    ...extra,
  } as unknown as State;
}
const exit = { kind: 'server', id: 'server-4182', city: 'Paris', ip: '203.0.113.7' };
const relayOn = { enabled: true } as RelayView;

// An item as "text", a disabled one in brackets, an accelerator after "@", a separator as "—".
const show = (entries: MenuEntry[]) =>
  entries.map((e) => (e.kind === 'separator' ? '—' : `${e.enabled ? e.text : `[${e.text}]`}${e.accelerator ? ` @${e.accelerator}` : ''}`));
const TAIL = ['Ouvrir Tormel @CmdOrCtrl+O', '—', 'Quitter @CmdOrCtrl+Q'];

let tray: typeof import('../../src/tray/tray');
beforeEach(async () => {
  vi.resetModules();
  tray = await import('../../src/tray/tray');
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('tray menu', () => {
  it.each<[string, State | null, RelayView | null, string[]]>([
    ['no state yet', null, null, ['[Connectez-vous pour utiliser Tormel]', ...TAIL]],
    ['signed out', state('signedOut'), null, ['[Connectez-vous pour utiliser Tormel]', ...TAIL]],
    [
      'disconnected with no recents',
      state('disconnected'),
      null,
      ['[Non protégé]', '[88.163.12.—]', '—', '[Favoris]', '—', 'Tous les pays…', 'Partage de connexion · Désactivé', ...TAIL],
    ],
    [
      'a recent code no longer listed gives neither a connect line nor a favourite',
      state('disconnected', { recents: ['GONE', 'DE'], publicIp: null }),
      relayOn,
      ['[Non protégé]', '—', '[Favoris]', 'Allemagne · 12 ms', '—', 'Tous les pays…', 'Partage de connexion · Actif', ...TAIL],
    ],
    [
      'disconnected: the first recent to connect to, three favourites',
      state('disconnected', { recents: ['JP', 'FR', 'DE', 'US'] }),
      null,
      [
        '[Non protégé]',
        '[88.163.12.—]',
        'Se connecter à Tokyo',
        '—',
        '[Favoris]',
        'Japon · 212 ms',
        'France · 8 ms',
        'Allemagne · 12 ms',
        '—',
        'Tous les pays…',
        'Partage de connexion · Désactivé',
        ...TAIL,
      ],
    ],
    [
      'connected in vpn mode, latency known',
      state('connected', { mode: 'vpn', country: countries[0], exit, recents: ['FR', 'DE'], stats: { rxBytes: 1, txBytes: 1, latencyMs: 214 } }),
      null,
      [
        '[Protégé · France]',
        '[203.0.113.7 · 214 ms]',
        'Se déconnecter',
        '—',
        '[Favoris]',
        'France · Connecté',
        'Allemagne · 12 ms',
        '—',
        'Tous les pays…',
        'Partage de connexion · Désactivé',
        ...TAIL,
      ],
    ],
    ['connected in proxy mode', state('connected', { mode: 'proxy', country: countries[2], exit }), null, ['[Proxy actif · Japon]', '[203.0.113.7]', 'Se déconnecter']],
    ['preparing', state('preparing', { mode: 'vpn' }), null, ['[Connexion en cours]', 'Se déconnecter']],
    ['offline in vpn mode', state('offline', { mode: 'vpn' }), null, ['[Hors ligne]', 'Se déconnecter']],
    ['offline in proxy mode', state('offline', { mode: 'proxy' }), null, ['[Proxy hors ligne]', 'Se déconnecter']],
    ['blocked: no disconnect, a connect line', state('blocked', { recents: ['FR'] }), null, ['[Connexion bloquée]', 'Se connecter à Paris']],
  ])('%s', (_, s, relay, expected) => {
    const shown = show(tray.trayMenuEntries({ state: s, countries, relay }));
    expect(shown.slice(0, expected.length)).toEqual(expected);
    if (expected.at(-1) === TAIL.at(-1)) expect(shown).toEqual(expected);
  });

  it('five changes within 100 ms rebuild the menu once, 150 ms after the last', async () => {
    vi.useFakeTimers();
    const host = installHost({ 'tray|get_by_id': () => true, 'tray|set_menu': () => null, 'tray|set_tooltip': () => null });
    const { coreStore } = await import('../../src/core/state');
    coreStore.state = state('disconnected');
    tray.watchTray();
    await vi.advanceTimersByTimeAsync(200);
    expect(host.calls).toEqual(['tray|get_by_id', 'tray|set_menu', 'tray|set_tooltip']);

    host.calls.length = 0;
    for (const [i, status] of ['preparing', 'connected', 'offline', 'connected', 'disconnected'].entries()) {
      if (i) await vi.advanceTimersByTimeAsync(20);
      coreStore.state = state(status, { mode: 'vpn', country: countries[0], exit });
    }
    // Traffic figures alone do not rebuild it.
    coreStore.state = { ...coreStore.state, stats: { rxBytes: 9, txBytes: 9, latencyMs: 9 } };
    await vi.advanceTimersByTimeAsync(140);
    expect(host.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(20);
    expect(host.calls).toEqual(['tray|get_by_id', 'tray|set_menu', 'tray|set_tooltip']);
  });

  it('does nothing while the host has no tray icon', async () => {
    const host = installHost({ 'tray|get_by_id': () => false });
    await tray.updateTray();
    expect(host.calls).toEqual(['tray|get_by_id']);
  });
});
