// Numbers, sizes, durations, dates, prices, addresses and fingerprints in the current language.
import { currentLocale, translate } from './index';

export const countryTimeZones: Readonly<Record<string, string>> = {
  FR: 'Europe/Paris',
  GB: 'Europe/London',
  DE: 'Europe/Berlin',
  ES: 'Europe/Madrid',
  IT: 'Europe/Rome',
  NL: 'Europe/Amsterdam',
  BE: 'Europe/Brussels',
  CH: 'Europe/Zurich',
  SE: 'Europe/Stockholm',
  PL: 'Europe/Warsaw',
  PT: 'Europe/Lisbon',
  IE: 'Europe/Dublin',
  US: 'America/New_York',
  CA: 'America/Toronto',
  MX: 'America/Mexico_City',
  BR: 'America/Sao_Paulo',
  AR: 'America/Argentina/Buenos_Aires',
  CL: 'America/Santiago',
  CO: 'America/Bogota',
  PE: 'America/Lima',
  JP: 'Asia/Tokyo',
  KR: 'Asia/Seoul',
  IN: 'Asia/Kolkata',
  SG: 'Asia/Singapore',
  HK: 'Asia/Hong_Kong',
  AU: 'Australia/Sydney',
  NZ: 'Pacific/Auckland',
  ZA: 'Africa/Johannesburg',
  AE: 'Asia/Dubai',
  TR: 'Europe/Istanbul',
};

const DAY_MS = 86_400_000;
const HOUR_MS = 3_600_000;

function number(value: number, options?: Intl.NumberFormatOptions): string {
  return new Intl.NumberFormat(currentLocale(), options).format(value);
}

// Decimal units; whole numbers round half away from zero, gigabytes keep two decimals.
export function formatBytes(bytes: number): string {
  if (bytes >= 1e9) return translate('common.gb', { value: number(bytes / 1e9, { minimumFractionDigits: 2, maximumFractionDigits: 2 }) });
  const whole = { maximumFractionDigits: 0 };
  if (bytes >= 1e6) return translate('common.mb', { value: number(bytes / 1e6, whole) });
  if (bytes >= 1e3) return translate('common.kb', { value: number(bytes / 1e3, whole) });
  return translate('common.b', { value: number(bytes, whole) });
}

export function formatDecimal(value: number): string {
  return number(value, { maximumFractionDigits: 1 });
}

export function formatCount(value: number): string {
  return number(value);
}

export function formatDuration(ms: number): string {
  const minutes = Math.max(0, Math.floor(ms / 60_000));
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return h >= 1 ? translate('time.hm', { h, m }) : translate('time.m', { m });
}

// Hours and minutes on 24 hours, in the given zone or the computer's.
export function formatClock(ms: number, timeZone?: string): string {
  return new Intl.DateTimeFormat(currentLocale(), {
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
    timeZone,
  }).format(ms);
}

// A date with its year, as the account and payment screens show it.
export const FULL_DATE: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short', year: 'numeric' };

export function formatDate(
  date: string | number,
  fields: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short' },
): string {
  const d = new Date(date);
  if (Number.isNaN(d.getTime())) return '';
  return new Intl.DateTimeFormat(currentLocale(), fields).format(d);
}

export function formatRelativeDay(date: string): string {
  const at = new Date(date).getTime();
  if (Number.isNaN(at)) return '';
  const diff = at - Date.now();
  const rtf = new Intl.RelativeTimeFormat(currentLocale(), { numeric: 'auto' });
  const days = Math.round(diff / DAY_MS);
  // Math.round gives -0 for small negative values; the formatter would then say "0 days ago".
  return days === 0 ? rtf.format(Math.round(diff / HOUR_MS) || 0, 'hour') : rtf.format(days, 'day');
}

export function formatEuros(cents: number): string {
  const digits = cents % 100 === 0 ? 0 : 2;
  return number(cents / 100, {
    style: 'currency',
    currency: 'EUR',
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  });
}

export interface NamedCountry {
  code: string;
  name: string;
}

export function countryDisplayName(country: NamedCountry): string {
  const code = country.code.toUpperCase();
  try {
    const name = new Intl.DisplayNames([currentLocale()], { type: 'region' }).of(code);
    if (name && name !== code) return name;
  } catch {
    // not a region code the platform knows
  }
  return country.name;
}

export function countryLocalTime(code: string, at: number = Date.now()): string | undefined {
  const zone = countryTimeZones[code.toUpperCase()];
  if (!zone) return undefined;
  try {
    return formatClock(at, zone);
  } catch {
    return undefined;
  }
}

export function maskAddress(address: string): string {
  const parts = address.split('.');
  return parts.length === 4 ? `${parts.slice(0, 3).join('.')}.—` : address;
}

export function trailingNumber(id: string): string {
  const m = /(\d+)\s*$/.exec(id);
  return m ? m[1] : id;
}

export interface ExitLike {
  kind: string;
  id: string;
}

export function exitLabel(exit: ExitLike): string {
  return exit.kind === 'relay'
    ? translate('exit.relayNumber', { n: trailingNumber(exit.id) })
    : translate(`exit.${exit.kind}`);
}

export function groupHash(text: string): string {
  const s = text.replace(/\s+/g, '');
  if (s.length <= 12) return s.match(/.{1,4}/g)?.join(' ') ?? '';
  return `${s.slice(0, 4)} ${s.slice(4, 8)} … ${s.slice(-4)}`;
}
