import { afterAll, describe, expect, it } from 'vitest';
import type { InfoRow } from '../../src/components/InfoList.vue';
import { blockedView, connectedRows, modeToReplace, offlineView, switchText } from '../../src/core/connection';
import type { RelayView, State, SwitchInfo } from '../../src/core/types';
import { applyLanguage } from '../../src/i18n';

afterAll(() => applyLanguage('fr'));

function state(extra: Partial<State>): State {
  return {
    status: 'connected',
    mode: 'vpn',
    proxy: null,
    country: { code: 'FR', name: 'France', city: 'Paris' },
    exit: { kind: 'relay', id: 'relay-42', city: 'Paris', ip: '203.0.113.7' },
    stats: { rxBytes: 1_500_000, txBytes: 2_000, latencyMs: 0 },
    killSwitch: { enabled: true, active: true },
    offline: null,
    blocked: { gatewayId: 'fra-07', gatewayCity: 'Francfort', measurement: '', version: '', reason: 'odd' },
    ...extra,
  } as unknown as State;
}
const shown = (rows: InfoRow[]) => rows.map((r) => `${r.label} = ${r.value}`);

describe('connected screen', () => {
  it.each<[string, Partial<State>, string[]]>([
    ['vpn, latency unknown', {}, ['Adresse visible = 203.0.113.7', 'Sortie = Relais résidentiel', 'Données = ↓ 2 Mo · ↑ 2 Ko']],
    [
      'proxy with its local address and latency',
      { mode: 'proxy', proxy: { host: '127.0.0.1', port: 8118 }, stats: { rxBytes: 0, txBytes: 0, latencyMs: 31 } },
      ['Adresse visible = 203.0.113.7', 'Sortie = Relais résidentiel', 'Données = ↓ 0 o · ↑ 0 o', 'Latence = 31 ms', 'Proxy local = 127.0.0.1:8118'],
    ],
    ['proxy without a local proxy known: no address row', { mode: 'proxy' }, ['Adresse visible = 203.0.113.7', 'Sortie = Relais résidentiel', 'Données = ↓ 2 Mo · ↑ 2 Ko']],
  ])('%s', (_, extra, expected) => {
    expect(shown(connectedRows(state(extra), null))).toEqual(expected);
  });

  it('describes an exit switch instead', () => {
    const sw = { to: { kind: 'relay', id: 'relay-5307', ip: '126.94.201.17' }, tookMs: 400, lostPackets: 0 } as SwitchInfo;
    expect(shown(connectedRows(state({}), sw))).toEqual([
      'Nouvelle adresse = 126.94.201.17',
      'Nouvelle sortie = Relais résidentiel n° 5307',
      'Bascule = 0,4 s, sans perte',
      'Reçu = Nouveau reçu signé',
    ]);
  });

  it.each<[number | null, number | null, string, string]>([
    [1234, 0, '1,2 s, sans perte', '1.2 s, no loss'],
    [1234, 3, '1,2 s, 3 paquets perdus', '1.2 s, 3 packets lost'],
    [400, null, 'Effectuée', 'Done'],
    [null, 0, 'Effectuée', 'Done'],
    [2000, 0, '2 s, sans perte', '2 s, no loss'],
  ])('switch row of %s ms and %s lost', (tookMs, lostPackets, fr, en) => {
    applyLanguage('fr');
    expect(switchText({ tookMs, lostPackets })).toBe(fr);
    applyLanguage('en');
    expect(switchText({ tookMs, lostPackets })).toBe(en);
    applyLanguage('fr');
  });

  it.each<[string, string, 'vpn' | 'proxy', string | null]>([
    ['connected', 'vpn', 'proxy', 'vpn'],
    ['preparing', 'proxy', 'vpn', 'proxy'],
    ['offline', '', 'proxy', 'vpn'],
    ['connected', 'proxy', 'proxy', null],
    ['blocked', 'vpn', 'proxy', null],
    ['disconnected', '', 'proxy', null],
  ])('the picker warns of a replaced connection: %s in "%s", picking %s', (status, mode, picked, expected) => {
    expect(modeToReplace(state({ status, mode } as Partial<State>), picked)).toBe(expected);
  });
});

describe('blocked screen', () => {
  it.each<[string, Partial<State>, string, string]>([
    ['vpn, kill switch armed', {}, 'blocked.body', 'Coupure d’urgence = Active : Internet coupé'],
    ['vpn, kill switch open', { killSwitch: { enabled: false, active: false } }, 'blocked.bodyOpen', 'Coupure d’urgence = Désactivée'],
    ['proxy', { mode: 'proxy' }, 'blocked.bodyProxy', 'Proxy = Aucun trafic ne sort'],
  ])('%s', (_, extra, body, last) => {
    const view = blockedView(state({ status: 'blocked', ...extra }));
    expect(view.body).toBe(body);
    // An empty measurement and a reason outside the list.
    expect(shown(view.rows)).toEqual(['Passerelle = Francfort · n° 07', 'Empreinte reçue = —', 'Registre = Vérification impossible', last]);
  });

  it('names a known reason and groups the measurement', () => {
    const blocked = { gatewayId: 'g', gatewayCity: 'X', measurement: 'abcdef0123456789', version: '', reason: 'registry_unreachable' };
    expect(shown(blockedView(state({ blocked })).rows).slice(1, 3)).toEqual(['Empreinte reçue = abcd ef01 … 6789', 'Registre = Registre injoignable']);
  });
});

describe('offline screen', () => {
  const relay = { networkName: 'Wi-Fi Maison' } as RelayView;
  it.each<[string, Partial<State>, RelayView | null, string, string, string, string[]]>([
    [
      'vpn counting down, kill switch armed',
      { status: 'offline', offline: { attempt: 2, retryInSeconds: 6 } },
      relay,
      'offline.body',
      'Nouvelle tentative dans 6 s',
      'Essai 2',
      ['Réseau = Wi-Fi Maison · sans réponse', 'Connexion gardée = Paris, France', 'Coupure d’urgence = Active'],
    ],
    [
      'vpn at zero, kill switch open, no network name',
      { status: 'offline', offline: { attempt: 1, retryInSeconds: 0 }, killSwitch: { enabled: false, active: false } },
      null,
      'offline.bodyOpen',
      'Nouvelle tentative…',
      'Essai 1',
      ['Connexion gardée = Paris, France', 'Coupure d’urgence = Désactivée'],
    ],
    [
      'proxy with no countdown and no country',
      { status: 'offline', mode: 'proxy', country: null },
      relay,
      'offline.bodyProxy',
      'Nouvelle tentative…',
      'Essai 1',
      ['Réseau = Wi-Fi Maison · sans réponse', 'Proxy = En attente, rien ne sort en direct'],
    ],
  ])('%s', (_, extra, r, body, retry, attempt, rows) => {
    const view = offlineView(state(extra), r);
    expect({ ...view, rows: shown(view.rows) }).toEqual({ body, retry, attempt, rows });
  });
});
