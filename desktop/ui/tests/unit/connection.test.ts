import { afterAll, describe, expect, it } from 'vitest';
import { blockedReasonKey, offlineRetry, switchText } from '../../src/core/connection';
import { applyLanguage } from '../../src/i18n';

afterAll(() => applyLanguage('fr'));

describe('connection screens', () => {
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
  });

  it.each([
    ['not_in_registry', 'blocked.reason.not_in_registry'],
    ['registry_unreachable', 'blocked.reason.registry_unreachable'],
    ['something_new', 'blocked.reason.unverifiable'],
    ['', 'blocked.reason.unverifiable'],
  ])('block reason %s', (reason, key) => {
    expect(blockedReasonKey(reason)).toBe(key);
  });

  it.each<[string, { attempt: number; retryInSeconds: number } | null, string, string]>([
    ['counting down', { attempt: 2, retryInSeconds: 6 }, 'Nouvelle tentative dans 6 s', 'Essai 2'],
    ['at zero', { attempt: 1, retryInSeconds: 0 }, 'Nouvelle tentative…', 'Essai 1'],
    ['no countdown known', null, 'Nouvelle tentative…', 'Essai 1'],
  ])('retry box %s', (_, offline, text, attempt) => {
    applyLanguage('fr');
    expect(offlineRetry(offline)).toEqual({ text, attempt });
  });
});
