import { describe, expect, it } from 'vitest';
import type { Check } from '../../src/core/types';
import { hasPending, receiptFileName, signedBy, transparencyUrl, verdictOf } from '../../src/screens/verify';

const KEYS = ['registryVersion', 'measurement', 'attestationReport', 'receiptHash', 'deviceSignature', 'registrySignature', 'anchor'];

// The seven checks all "ok", with some states replaced.
function checks(states: Record<string, string> = {}): Check[] {
  return KEYS.map((key) => ({ key, state: states[key] ?? 'ok' }));
}

describe('verdict', () => {
  it.each<[string, Check[], string]>([
    ['no checks', [], 'ok'],
    ['all ok', checks(), 'ok'],
    ['unchecked report and anchor to come', checks({ attestationReport: 'unchecked', anchor: 'pending' }), 'ok'],
    ['missing report', checks({ attestationReport: 'missing' }), 'ok'],
    ['one check unavailable', checks({ anchor: 'pending', receiptHash: 'unavailable' }), 'partial'],
    ['a signature still pending', checks({ deviceSignature: 'pending' }), 'partial'],
    ['one failure beats the rest', checks({ measurement: 'fail', receiptHash: 'unavailable' }), 'bad'],
    ['a failed report counts too', checks({ attestationReport: 'fail' }), 'bad'],
  ])('%s', (_, list, verdict) => {
    expect(verdictOf(list)).toBe(verdict);
  });

  it('reloads only while a check is pending', () => {
    expect([checks(), checks({ anchor: 'pending' }), undefined].map(hasPending)).toEqual([false, true, false]);
  });
});

describe('transparency link', () => {
  it.each<[string | undefined, string | undefined, string | null]>([
    ['https://tormel.example', 'ab12', 'https://tormel.example/transparence?empreinte=ab12#registre'],
    ['https://tormel.example//', 'ab12', 'https://tormel.example/transparence?empreinte=ab12#registre'],
    ['https://tormel.example/fr/', 'a b/c?&#', 'https://tormel.example/fr/transparence?empreinte=a%20b%2Fc%3F%26%23#registre'],
    ['http://127.0.0.1:8080', 'ab12', 'http://127.0.0.1:8080/transparence?empreinte=ab12#registre'],
    ['javascript:alert(1)//', 'ab12', null],
    ['ftp://tormel.example', 'ab12', null],
    ['', 'ab12', null],
    ['https://tormel.example', '', null],
    ['https://tormel.example', undefined, null],
  ])('%s with %s', (site, hash, url) => {
    expect(transparencyUrl(site, hash)).toBe(url);
  });
});

describe('receipt file and signers', () => {
  it('names the file after the first eight characters of the hash, or the whole of a shorter one', () => {
    expect(receiptFileName('0123456789abcdef')).toBe('tormel-recu-01234567.json');
    expect(receiptFileName('abc')).toBe('tormel-recu-abc.json');
  });

  it.each<[boolean, boolean, string]>([
    [true, true, 'signedBoth'],
    [true, false, 'signedDevice'],
    [false, true, 'signedExit'],
    [false, false, 'signedNone'],
  ])('device %s, registry %s', (device, exit, key) => {
    expect(signedBy(device, exit)).toBe(key);
  });
});
