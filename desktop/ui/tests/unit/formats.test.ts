import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import {
  countryDisplayName,
  countryLocalTime,
  exitLabel,
  formatBytes,
  formatClock,
  formatCount,
  formatDate,
  formatDecimal,
  formatDuration,
  formatEuros,
  formatRelativeDay,
  groupHash,
  maskAddress,
  trailingNumber,
} from '../../src/i18n/formats';
import { applyLanguage, type Locale } from '../../src/i18n';

// French groups digits with a narrow no-break space and puts the euro sign after a no-break space.
const NNBSP = '\u202f';
const NBSP = '\u00a0';

type Row<T> = [input: T, fr: string, en: string];

function table<T>(name: string, format: (input: T) => string, rows: Row<T>[]): void {
  describe(name, () => {
    for (const [locale, column] of [['fr', 1], ['en', 2]] as [Locale, 1 | 2][]) {
      it.each(rows.map((r) => [JSON.stringify(r[0]), r[0], r[column]] as const))(`${locale}: %s`, (_, input, expected) => {
        applyLanguage(locale);
        expect(format(input as T)).toBe(expected);
      });
    }
  });
}

afterAll(() => applyLanguage('fr'));

table('formatBytes', formatBytes, [
  [0, '0 o', '0 B'],
  [999, '999 o', '999 B'],
  [1_499, '1 Ko', '1 KB'],
  [1_500, '2 Ko', '2 KB'],
  [999_999, `1${NNBSP}000 Ko`, '1,000 KB'],
  [1_000_000, '1 Mo', '1 MB'],
  [999_999_999, `1${NNBSP}000 Mo`, '1,000 MB'],
  [1_000_000_000, '1,00 Go', '1.00 GB'],
  [12_345_678_901, '12,35 Go', '12.35 GB'],
]);

table('formatDecimal', formatDecimal, [
  [5, '5', '5'],
  [0.44, '0,4', '0.4'],
  [2.25, '2,3', '2.3'],
  [1234.5, `1${NNBSP}234,5`, '1,234.5'],
]);

table('formatCount', formatCount, [
  [0, '0', '0'],
  [1234567, `1${NNBSP}234${NNBSP}567`, '1,234,567'],
]);

table('formatDuration', formatDuration, [
  [-5_000, '0 min', '0 min'],
  [59_999, '0 min', '0 min'],
  [60_000, '1 min', '1 min'],
  [3_599_999, '59 min', '59 min'],
  [3_600_000, '1 h 0', '1 h 0 min'],
  [7_500_000, '2 h 5', '2 h 5 min'],
  [90_000_000, '25 h 0', '25 h 0 min'],
]);

const NOON_UTC = Date.UTC(2025, 6, 14, 12, 5);
table('formatClock in a zone', ([ms, zone]: [number, string]) => formatClock(ms, zone), [
  [[NOON_UTC, 'Europe/Paris'], '14:05', '14:05'],
  [[NOON_UTC, 'Asia/Tokyo'], '21:05', '21:05'],
  [[Date.UTC(2025, 0, 1, 23, 0), 'UTC'], '23:00', '23:00'],
  [[Date.UTC(2025, 0, 1, 0, 7), 'UTC'], '00:07', '00:07'],
]);

table('formatDate', ([date, fields]: [string | number, Intl.DateTimeFormatOptions?]) => formatDate(date, fields), [
  [['2025-03-05T12:00:00Z'], '5 mars', 'Mar 5'],
  [[Date.UTC(2025, 11, 24, 12)], '24 déc.', 'Dec 24'],
  [['2025-03-05T12:00:00Z', { day: 'numeric', month: 'short', year: 'numeric' }], '5 mars 2025', 'Mar 5, 2025'],
  [['not a date'], '', ''],
  [[''], '', ''],
]);

describe('formatRelativeDay', () => {
  const NOW = Date.UTC(2025, 6, 14, 12, 0);
  beforeAll(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterAll(() => vi.useRealTimers());
  afterEach(() => applyLanguage('fr'));

  const at = (hours: number) => new Date(NOW + hours * 3_600_000).toISOString();
  it.each([
    [at(-24), 'hier', 'yesterday'],
    [at(24), 'demain', 'tomorrow'],
    [at(-72), 'il y a 3 jours', '3 days ago'],
    [at(-11), 'il y a 11 heures', '11 hours ago'],
    [at(3), 'dans 3 heures', 'in 3 hours'],
    [at(-0.2), 'cette heure-ci', 'this hour'],
    [at(13), 'demain', 'tomorrow'],
    ['garbage', '', ''],
  ])('%s', (date, fr, en) => {
    applyLanguage('fr');
    expect(formatRelativeDay(date)).toBe(fr);
    applyLanguage('en');
    expect(formatRelativeDay(date)).toBe(en);
  });
});

table('formatEuros', formatEuros, [
  [999, `9,99${NBSP}€`, '€9.99'],
  [1000, `10${NBSP}€`, '€10'],
  [0, `0${NBSP}€`, '€0'],
  [599, `5,99${NBSP}€`, '€5.99'],
  [4_999_00, `4${NNBSP}999${NBSP}€`, '€4,999'],
]);

table('countryDisplayName', countryDisplayName, [
  [{ code: 'de', name: 'Germany (service)' }, 'Allemagne', 'Germany'],
  [{ code: 'GB', name: 'UK' }, 'Royaume-Uni', 'United Kingdom'],
  [{ code: 'QQ', name: 'Nowhere' }, 'Nowhere', 'Nowhere'],
  [{ code: 'ABC', name: 'Bad code' }, 'Bad code', 'Bad code'],
  [{ code: '', name: 'Empty' }, 'Empty', 'Empty'],
]);

table('countryLocalTime', (code: string) => countryLocalTime(code, NOON_UTC) ?? 'none', [
  ['fr', '14:05', '14:05'],
  ['JP', '21:05', '21:05'],
  ['AR', '09:05', '09:05'],
  ['XK', 'none', 'none'],
]);

table('exitLabel', exitLabel, [
  [{ kind: 'relay', id: 'relay-42' }, 'Relais résidentiel n° 42', 'Residential relay no. 42'],
  [{ kind: 'relay', id: 'node' }, 'Relais résidentiel n° node', 'Residential relay no. node'],
  [{ kind: 'server', id: 'fr-1' }, 'Serveur', 'Server'],
  [{ kind: 'demand', id: 'x' }, 'Serveur à la demande', 'On-demand server'],
]);

describe('language-free formats', () => {
  const formats = { groupHash, maskAddress, trailingNumber };
  it.each<[keyof typeof formats, string, string]>([
    ['groupHash', 'abcdef0123456789', 'abcd ef01 … 6789'],
    ['groupHash', 'abcdef0123', 'abcd ef01 23'],
    ['groupHash', 'ab cd\nef01 2345 6', 'abcd ef01 … 3456'],
    ['groupHash', 'abcdef012345', 'abcd ef01 2345'],
    ['groupHash', '', ''],
    ['maskAddress', '203.0.113.57', '203.0.113.—'],
    ['maskAddress', '2001:db8::1', '2001:db8::1'],
    ['maskAddress', '10.0.1', '10.0.1'],
    ['maskAddress', '', ''],
    ['trailingNumber', 'relay-42', '42'],
    ['trailingNumber', 'relay-42  ', '42'],
    ['trailingNumber', 'gw7x', 'gw7x'],
    ['trailingNumber', '007', '007'],
  ])('%s(%j) = %j', (format, input, expected) => {
    expect(formats[format](input)).toBe(expected);
  });
});
