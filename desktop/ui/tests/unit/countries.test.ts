import { afterAll, describe, expect, it } from 'vitest';
import {
  availabilityOf,
  connectHint,
  countryModes,
  defaultSelection,
  groupCountries,
  isReadyNow,
  searchCountries,
} from '../../src/core/countries';
import type { CountryInfo } from '../../src/core/types';
import { applyLanguage } from '../../src/i18n';

function country(code: string, extra: Partial<CountryInfo> = {}): CountryInfo {
  return { code, name: code, city: `${code}-city`, source: 'server', availability: '', ready: true, latencyMs: 10, premium: false, available: true, ...extra };
}
const codes = (list: CountryInfo[]) => list.map((c) => c.code).join(' ');
const groupsOf = (list: CountryInfo[], recents: string[] | null) =>
  groupCountries(list, recents).map((g) => `${g.id}: ${codes(g.countries)}`);

afterAll(() => applyLanguage('fr'));

describe('country rules', () => {
  it.each<[string, Partial<CountryInfo>, string, boolean]>([
    ['availability given', { availability: 'running', source: 'demand', ready: undefined }, 'running', true],
    ['on demand without availability', { source: 'demand', ready: undefined }, 'cold', false],
    ['relay without availability', { source: 'relay', ready: undefined }, 'relay', true],
    ['ready flag wins', { source: 'server', ready: false }, 'server', false],
  ])('%s', (_, extra, availability, ready) => {
    const c = country('XX', extra as Partial<CountryInfo>);
    if (extra.ready === undefined) delete (c as Partial<CountryInfo>).ready;
    expect(availabilityOf(c)).toBe(availability);
    expect(isReadyNow(c)).toBe(ready);
  });

  it('a country with no modes listed offers both', () => {
    expect(countryModes(country('FR', { modes: [] }))).toEqual(['vpn', 'proxy']);
    expect(countryModes(country('JP', { modes: ['proxy'] }))).toEqual(['proxy']);
  });
});

describe('grouping', () => {
  const fr = country('FR');
  const de = country('DE');
  const kr = country('KR', { source: 'demand', availability: 'cold', ready: false });
  const off = country('XX', { available: false });

  it.each<[string, CountryInfo[], string[] | null, string[]]>([
    ['recents first, then ready, then the others', [fr, de, kr, off], ['KR', 'FR'], ['recents: KR FR', 'ready: DE', 'others: XX']],
    ['a recent code no longer listed is skipped', [fr, de], ['GONE', 'DE'], ['recents: DE', 'ready: FR']],
    ['no recents, every country ready: one group', [fr, de], null, ['ready: FR DE']],
    ['no recents, no country ready: "all"', [kr, off], [], ['all: KR XX']],
    ['nothing listed: no group', [], ['FR'], []],
  ])('%s', (_, list, recents, expected) => {
    expect(groupsOf(list, recents)).toEqual(expected);
  });

  it.each<[string, string[] | null, string, string]>([
    ['kept while listed', ['FR'], 'DE', 'DE'],
    ['gone: the first recent still listed', ['DE'], 'GONE', 'DE'],
    ['a recent no longer listed falls to the first country', ['GONE'], '', 'FR'],
  ])('default selection: %s', (_, recents, selected, expected) => {
    expect(defaultSelection([fr, de], recents, selected)).toBe(expected);
  });
  it('default selection of an empty list is none', () => {
    expect(defaultSelection([], ['FR'], 'FR')).toBe('');
  });
});

describe('search', () => {
  const list = [country('DE', { name: 'Allemagne', city: 'Francfort' }), country('JP', { name: 'Japon', city: 'Tokyo' })];
  it.each<['fr' | 'en', string, string]>([
    ['fr', '  ALLEM ', 'DE'],
    ['en', 'germany', 'DE'],
    ['en', 'allemagne', 'DE'],
    ['fr', 'tok', 'JP'],
    ['fr', 'jp', 'JP'],
    ['fr', 'zzz', ''],
    ['fr', '   ', 'DE JP'],
  ])('%s "%s"', (locale, text, expected) => {
    applyLanguage(locale);
    expect(codes(searchCountries(list, text))).toBe(expected);
  });
});

describe('hint under the connect button', () => {
  it.each<[string, CountryInfo | undefined, string, string]>([
    ['nothing selected', undefined, 'free', ''],
    ['premium on a free plan', country('JP', { premium: true, available: false }), 'free', 'countries.premiumHint'],
    ['premium on a premium plan', country('JP', { premium: true, modes: ['proxy'] }), 'premium', 'modes.onlyHint.proxy'],
    ['unavailable', country('XX', { available: false }), 'free', 'countries.unavailable'],
    ['availability', country('KR', { source: 'demand', availability: 'cold' }), 'free', 'availability.hint.cold'],
  ])('%s', (_, c, plan, key) => {
    expect(connectHint(c, plan)).toBe(key);
  });
});
