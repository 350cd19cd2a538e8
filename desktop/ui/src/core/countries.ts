// Country rules shared by the picker, the preparing screens, the connected screen and the tray.
import { countryDisplayName } from '../i18n/formats';
import type { CountryInfo, Mode } from './types';

export type Availability = 'relay' | 'server' | 'running' | 'cold';
export type GroupId = 'recents' | 'ready' | 'others' | 'all';

export interface CountryGroup {
  id: GroupId;
  countries: CountryInfo[];
}

export const MODES: Mode[] = ['vpn', 'proxy'];

export function availabilityOf(country: CountryInfo): Availability {
  if (country.availability) return country.availability as Availability;
  return country.source === 'demand' ? 'cold' : (country.source as Availability);
}

export function isReadyNow(country: CountryInfo): boolean {
  return typeof country.ready === 'boolean' ? country.ready : availabilityOf(country) !== 'cold';
}

export function countryModes(country: CountryInfo): Mode[] {
  return country.modes?.length ? (country.modes as Mode[]) : MODES;
}

export function supportsMode(country: CountryInfo, mode: Mode): boolean {
  return countryModes(country).includes(mode);
}

export function singleMode(country: CountryInfo): Mode | undefined {
  const modes = countryModes(country);
  return modes.length === 1 ? modes[0] : undefined;
}

// Trimmed and case-blind; a country matches by its name in the current language, its own name, city or code.
export function searchCountries(countries: CountryInfo[], text: string): CountryInfo[] {
  const needle = text.trim().toLowerCase();
  if (!needle) return countries;
  return countries.filter((c) =>
    [countryDisplayName(c), c.name, c.city, c.code].some((field) => field?.toLowerCase().includes(needle)),
  );
}

export function groupCountries(countries: CountryInfo[], recents: string[] | null): CountryGroup[] {
  const codes = [...new Set(recents ?? [])];
  const recent = codes.flatMap((code) => countries.find((c) => c.code === code) ?? []);
  const rest = countries.filter((c) => !codes.includes(c.code));
  const ready = rest.filter((c) => c.available && isReadyNow(c));
  const others = rest.filter((c) => !ready.includes(c));
  const groups: CountryGroup[] = [];
  if (recent.length) groups.push({ id: 'recents', countries: recent });
  if (ready.length) groups.push({ id: 'ready', countries: ready });
  if (others.length) groups.push({ id: groups.length ? 'others' : 'all', countries: others });
  return groups;
}

// The selection kept, or else the first recent still listed, else the first country, else none.
export function defaultSelection(countries: CountryInfo[], recents: string[] | null, selected: string): string {
  const listed = (code: string) => countries.some((c) => c.code === code);
  if (selected && listed(selected)) return selected;
  const recent = recents?.[0];
  if (recent && listed(recent)) return recent;
  return countries[0]?.code ?? '';
}

export function needsUpgrade(country: CountryInfo | undefined, plan: string | undefined): boolean {
  return !!country?.premium && plan === 'free';
}

// The message key under the connect button.
export function connectHint(country: CountryInfo | undefined, plan: string | undefined): string {
  if (!country) return '';
  if (needsUpgrade(country, plan)) return 'countries.premiumHint';
  if (!country.available) return 'countries.unavailable';
  const only = singleMode(country);
  if (only) return `modes.onlyHint.${only}`;
  return `availability.hint.${availabilityOf(country)}`;
}
