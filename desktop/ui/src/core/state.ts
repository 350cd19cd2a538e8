// The page's mirror of the core: the store, the loaders that fill it, and the events that keep it
// current. Whoever else cares about an event (the notifications) subscribes with onCoreEvent.
import { reactive } from 'vue';
import { isDesktopApp } from '../bridge';
import { applyLanguage } from '../i18n';
import { apiRequest, invokeCommand } from './client';
import type { Account, CountryInfo, ReceiptView, RelayView, ServiceStatus, Settings, State, Verification } from './types';

export const coreStore = reactive({
  service: null as ServiceStatus | null,
  serviceOutdated: false,
  ready: false,
  coreDown: false,
  state: null as State | null,
  settings: null as Settings | null,
  countries: [] as CountryInfo[],
  relay: null as RelayView | null,
  account: null as Account | null,
  verification: null as Verification | null,
  receipt: null as ReceiptView | null,
});

// ---- loaders ----

export function applySettings(settings: Settings): void {
  coreStore.settings = settings;
  applyLanguage(settings.language);
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  if (settings.theme === 'dark' || settings.theme === 'light') root.setAttribute('data-theme', settings.theme);
  else root.removeAttribute('data-theme');
}

export async function loadSettings(): Promise<void> {
  applySettings(await apiRequest<Settings>('GET', '/settings'));
}

// What only a signed-in user's screens show: once the user signs out no screen needs it, and the loads
// still running are abandoned rather than answered with a 401 and tried again.
let session = new AbortController();

export function endSession(): void {
  session.abort();
  session = new AbortController();
}

function loadSignedInView<T>(path: string): Promise<T> {
  return apiRequest<T>('GET', path, undefined, { signal: session.signal });
}

export async function loadCountries(): Promise<void> {
  coreStore.countries = await loadSignedInView<CountryInfo[]>('/countries');
}

export async function loadRelay(): Promise<void> {
  coreStore.relay = await loadSignedInView<RelayView>('/relay');
}

export async function loadAccount(): Promise<void> {
  coreStore.account = await loadSignedInView<Account>('/account');
}

export async function loadVerification(): Promise<void> {
  const verification = await loadSignedInView<Verification | null>('/verification');
  coreStore.verification = verification;
  coreStore.receipt = verification?.receipt ?? null;
}

export async function loadSignedIn(): Promise<void> {
  await Promise.allSettled([loadCountries(), loadRelay(), loadVerification()]);
}

export async function refreshService(): Promise<void> {
  if (!isDesktopApp()) return;
  try {
    coreStore.service = await invokeCommand<ServiceStatus>('service_status');
  } catch {
    coreStore.service = null;
  }
}

export async function checkServiceVersion(): Promise<void> {
  await refreshService();
  const service = coreStore.service;
  if (!service?.bundled || !service.installed) {
    coreStore.serviceOutdated = false;
    return;
  }
  try {
    const health = await apiRequest<{ version?: string }>('GET', '/health');
    coreStore.serviceOutdated = !!health?.version && health.version !== service.appVersion;
  } catch {
    coreStore.serviceOutdated = false;
  }
}

// ---- events ----

function ignore(): void {}

// The "state" and "relay" events seen so far: an answer that lands after one may be older than what
// the store shows (see the actions).
export const eventsSeen = { state: 0, relay: 0 };

export type CoreEventListener = (name: string, data: unknown, state: State | null) => void;
const listeners = new Set<CoreEventListener>();

// Every event but "state", once the store has taken it; returns the way to stop listening.
export function onCoreEvent(listener: CoreEventListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function applyEvent(name: string, data: unknown): void {
  if (name === 'state') {
    eventsSeen.state++;
    const previous = coreStore.state?.status;
    const state = data as State;
    coreStore.state = state;
    if (previous === 'signedOut' && state.status !== 'signedOut') void loadSignedIn();
    if (state.status === 'signedOut') {
      endSession();
      coreStore.countries = [];
      coreStore.account = null;
      coreStore.relay = null;
      coreStore.verification = null;
      coreStore.receipt = null;
    }
    return;
  }
  if (name === 'relay') {
    eventsSeen.relay++;
    coreStore.relay = data as RelayView;
  }
  if (name === 'connected' || name === 'relay_switched' || name === 'receipt_signed') {
    loadVerification().catch(ignore);
  }
  for (const listener of listeners) listener(name, data, coreStore.state);
}
