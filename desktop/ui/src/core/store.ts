// The page's mirror of the core, the loaders and actions that change it, and the connection loop.
import { reactive } from 'vue';
import { isDesktopApp } from '../bridge';
import { applyLanguage } from '../i18n';
import { notifyFromEvent } from '../tray/notify';
import { apiRequest, CoreCallError, invokeCommand, isAppleMobile, readEvents } from './client';
import { openExternalUrl } from './platform';
import { readStored, writeStored } from './storage';
import type {
  Account,
  CountryInfo,
  Mode,
  ReceiptView,
  RelayView,
  ServiceStatus,
  Settings,
  State,
  Verification,
} from './types';

export const RETRY_PAUSE_MS = 2000;
export const DEFAULT_CAP_GB = 5;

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

// ---- the user's own sharing choice ----
// Connecting turns sharing back on only when the user chose it here (with consent) and has not
// turned it off since: the page never sends a consent the user did not give.

const SHARING_KEY = 'tormel.sharing';

export function sharingChosen(): boolean {
  return readStored(SHARING_KEY) === 'on';
}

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

export async function loadCountries(): Promise<void> {
  coreStore.countries = await apiRequest<CountryInfo[]>('GET', '/countries');
}

export async function loadRelay(): Promise<void> {
  coreStore.relay = await apiRequest<RelayView>('GET', '/relay');
}

export async function loadAccount(): Promise<void> {
  coreStore.account = await apiRequest<Account>('GET', '/account');
}

export async function loadVerification(): Promise<void> {
  const verification = await apiRequest<Verification | null>('GET', '/verification');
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

export async function loadCore(): Promise<void> {
  const [state] = await Promise.all([apiRequest<State>('GET', '/state'), loadSettings()]);
  coreStore.state = state;
  coreStore.coreDown = false;
  coreStore.ready = true;
  void checkServiceVersion();
  if (state.status !== 'signedOut') await loadSignedIn();
}

// ---- events ----

function ignore(): void {}

// Counts "state" events: an action's answer that lands after one is older than the state shown.
let stateEvents = 0;
// "relay" events seen so far (see changeSharing).
let relayEvents = 0;

export function applyEvent(name: string, data: unknown): void {
  if (name === 'state') {
    stateEvents++;
    const previous = coreStore.state?.status;
    const state = data as State;
    coreStore.state = state;
    if (previous === 'signedOut' && state.status !== 'signedOut') void loadSignedIn();
    if (state.status === 'signedOut') {
      coreStore.countries = [];
      coreStore.account = null;
      coreStore.relay = null;
      coreStore.verification = null;
      coreStore.receipt = null;
    }
    return;
  }
  if (name === 'relay') {
    relayEvents++;
    coreStore.relay = data as RelayView;
  }
  if (name === 'connected' || name === 'relay_switched' || name === 'receipt_signed') {
    loadVerification().catch(ignore);
  }
  notifyFromEvent(name, data, coreStore.state);
}

// ---- actions ----

export async function requestCode(email: string, lang: string): Promise<void> {
  await apiRequest('POST', '/login/code', { email, lang });
}

export async function verifyCode(email: string, code: string): Promise<void> {
  const state = await apiRequest<State>('POST', '/login/verify', { email, code });
  const wasSignedOut = coreStore.state?.status === 'signedOut';
  coreStore.state = state;
  // When this answer lands before the "state" event, that event no longer sees the sign-in: load here.
  if (wasSignedOut && state.status !== 'signedOut') void loadSignedIn();
  if (coreStore.settings && !coreStore.settings.onboarded) await patchSettings({ onboarded: true });
}

// The core answers a sharing change with its view before its sharing controller has acted on it; the
// controller's own change comes as a "relay" event, which may land before that answer. When one did,
// the answer may be the older of the two: the view is read again, in the background.
async function changeSharing(method: string, path: string, body: object): Promise<RelayView> {
  const seen = relayEvents;
  const relay = await apiRequest<RelayView>(method, path, body);
  coreStore.relay = relay;
  if (relayEvents !== seen) loadRelay().catch(ignore);
  return relay;
}

export async function setSharing(enabled: boolean, capGb: number, consent: boolean): Promise<void> {
  if (!enabled) writeStored(SHARING_KEY, 'off');
  const relay = await changeSharing('PUT', '/relay', { enabled, capGb, consent });
  if (enabled && consent && relay.enabled) writeStored(SHARING_KEY, 'on');
}

export async function ensureSharing(): Promise<void> {
  if (isAppleMobile() || coreStore.relay?.enabled || !sharingChosen()) return;
  try {
    await setSharing(true, coreStore.relay?.capGb || DEFAULT_CAP_GB, true);
  } catch {
    // connecting goes on without sharing
  }
}

// The connection runs on in the core while its answer travels: the event stream may already have
// brought a newer state (connected), which an older answer (preparing) must not replace.
async function answerState(method: string, path: string, body?: unknown): Promise<void> {
  const seen = stateEvents;
  const state = await apiRequest<State>(method, path, body);
  if (stateEvents === seen) coreStore.state = state;
}

export async function connectTo(country: string, mode: Mode = 'vpn'): Promise<void> {
  await ensureSharing();
  await answerState('POST', '/connect', { country, mode });
}

export async function pauseSharing(minutes: number): Promise<void> {
  await changeSharing('POST', '/relay/pause', { minutes });
}

export async function redeemReward(reward: string): Promise<void> {
  await apiRequest('POST', '/credits/redeem', { reward });
  await Promise.all([loadRelay(), loadAccount()]);
}

export async function startCheckout(plan: string): Promise<void> {
  const { url } = await apiRequest<{ url: string }>('POST', '/checkout', { plan });
  await openExternalUrl(url);
}

export async function openPortal(): Promise<void> {
  const { url } = await apiRequest<{ url: string }>('POST', '/portal');
  await openExternalUrl(url);
}

export async function exportReceipt(path?: string | null): Promise<string> {
  const answer = await apiRequest<{ path: string }>('POST', '/receipt/export', path ? { path } : {});
  return answer.path;
}

export async function patchSettings(patch: Partial<Settings>): Promise<void> {
  applySettings(await apiRequest<Settings>('PUT', '/settings', patch));
}

export async function requestLogout(): Promise<void> {
  await apiRequest('POST', '/logout');
}

export async function requestDisconnect(): Promise<void> {
  await answerState('POST', '/disconnect');
}

export async function cancelConnecting(): Promise<void> {
  await answerState('POST', '/connect/cancel');
}

export async function installService(): Promise<void> {
  await invokeCommand('install_service');
  coreStore.serviceOutdated = false;
  restartCoreLoop();
}

export async function uninstallService(): Promise<void> {
  await invokeCommand('uninstall_service');
  coreStore.state = null;
  coreStore.ready = false;
  coreStore.coreDown = true;
  coreStore.serviceOutdated = false;
  await refreshService();
}

// ---- the connection loop ----

function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done);
  });
}

export async function runCoreLoop(signal: AbortSignal): Promise<void> {
  while (!signal.aborted) {
    try {
      await loadCore();
      await readEvents(applyEvent, signal);
    } catch (err) {
      if (signal.aborted) return;
      if (err instanceof CoreCallError && err.code !== 'core_not_running' && err.code !== 'stream_failed') {
        console.error(err);
      }
    }
    if (signal.aborted) return;
    coreStore.coreDown = true;
    void refreshService();
    await pause(RETRY_PAUSE_MS, signal);
  }
}

let loop: AbortController | null = null;

export function startCoreLoop(): void {
  if (loop) return;
  loop = new AbortController();
  void runCoreLoop(loop.signal);
}

export function stopCoreLoop(): void {
  loop?.abort();
  loop = null;
}

export function restartCoreLoop(): void {
  coreStore.coreDown = true;
  stopCoreLoop();
  startCoreLoop();
}
