import { afterAll, afterEach, describe, expect, it, vi } from 'vitest';
import en from '../../src/i18n/en';
import fr from '../../src/i18n/fr';
import { applyLanguage, hasMessage, translate, type Locale } from '../../src/i18n';

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix + k;
    if (typeof v === 'string') out.set(key, v);
    else for (const [kk, vv] of flatten(v, `${key}.`)) out.set(kk, vv);
  }
  return out;
}

// Named placeholders; {'@'} is a quoted literal, not a placeholder.
function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
}

const sets: Record<Locale, Map<string, string>> = { fr: flatten(fr as Tree), en: flatten(en as Tree) };
const keys = [...sets.fr.keys()];

afterAll(() => applyLanguage('fr'));

describe('catalogue', () => {
  it('has the same keys in both languages, in the documented groups', () => {
    expect([...sets.en.keys()].sort()).toEqual([...keys].sort());
    const groups = new Map<string, number>();
    for (const key of keys) groups.set(key.split('.')[0], (groups.get(key.split('.')[0]) ?? 0) + 1);
    expect(Object.fromEntries(groups)).toEqual({
      app: 2, common: 10, tabs: 4, modes: 17, proxy: 6, time: 4, availability: 8, exit: 4, coreDown: 3,
      service: 18, welcome: 13, login: 11, code: 10, countries: 16, connected: 17, switch: 11, preparing: 10,
      prepFailed: 5, blocked: 22, offline: 19, share: 28, shareActive: 23, verify: 70, shareTerms: 26,
      account: 32, payment: 16, settings: 26, notify: 14, tray: 18, errors: 19,
    });
  });

  it('has the same placeholders and plural forms in both languages, and balanced braces', () => {
    for (const key of keys) {
      const [f, e] = [sets.fr.get(key)!, sets.en.get(key)!];
      for (const text of [f, e]) {
        expect.soft(text.trim(), key).not.toBe('');
        expect.soft(text.split('{').length, key).toBe(text.split('}').length);
      }
      expect.soft(placeholders(e), key).toEqual(placeholders(f));
      expect.soft(e.split(' | ').length, key).toBe(f.split(' | ').length);
    }
  });
});

describe('every message renders with its placeholders filled', () => {
  const warn = vi.spyOn(console, 'warn');
  const error = vi.spyOn(console, 'error');
  afterEach(() => {
    expect(warn).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
  });

  it.each<Locale>(['fr', 'en'])('%s', (locale) => {
    applyLanguage(locale);
    for (const key of keys) {
      const names = placeholders(sets[locale].get(key)!);
      const values = Object.fromEntries(names.map((n) => [n, `<${n}>`]));
      const text = translate(key, values, names.includes('n') ? 2 : undefined);
      for (const n of names) expect.soft(text, key).toContain(`<${n}>`);
      expect.soft(text, key).not.toMatch(/[{}]/);
      expect.soft(text, key).not.toBe(key);
    }
  });
});

describe('plural messages', () => {
  it.each<[Locale, number, string]>([
    ['fr', 0, '0 personnes relayées'],
    ['fr', 1, '1 personne relayée'],
    ['fr', 2, '2 personnes relayées'],
    ['en', 0, '0 people relayed'],
    ['en', 1, '1 person relayed'],
    ['en', 2, '2 people relayed'],
    ['en', 0.5, '0.5 people relayed'],
  ])('%s with %d', (locale, n, expected) => {
    applyLanguage(locale);
    expect(translate('shareActive.nowValue', { n }, n)).toBe(expected);
  });

  it('tells the codes it has a message for', () => {
    applyLanguage('en');
    expect(['errors.invalid_code', 'blocked.reason.no_measurement', 'errors.country_required', 'blocked.reason.other'].map(hasMessage)).toEqual([
      true,
      true,
      false,
      false,
    ]);
  });

  it('writes a quoted at sign as itself', () => {
    applyLanguage('fr');
    expect(translate('login.emailPlaceholder')).toBe('vous@exemple.fr');
  });
});
