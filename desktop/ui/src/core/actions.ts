// What the screens ask of the core and of the desktop program: each action calls out, then writes
// its answer into the store; a failure is passed to the caller unless said otherwise.
import { apiRequest, invokeCommand, isAppleMobile } from './client';
import { restartCoreLoop } from './loop';
import { openExternalUrl } from './platform';
import { applySettings, coreStore, endSession, eventsSeen, loadAccount, loadRelay, loadSignedIn, refreshService } from './state';
import { readStored, writeStored } from './storage';
import type { Mode, RelayView, Settings, State } from './types';

export const DEFAULT_CAP_GB = 5;

function ignore(): void {}

// ---- the user's own sharing choice ----
// Connecting turns sharing back on only when the user chose it here (with consent) and has not
// turned it off since: the page never sends a consent the user did not give.

const SHARING_KEY = 'tormel.sharing';

export function sharingChosen(): boolean {
  return readStored(SHARING_KEY) === 'on';
}

// The core answers a sharing change with its view before its sharing controller has acted on it; the
// controller's own change comes as a "relay" event, which may land before that answer. When one did,
// the answer may be the older of the two: the view is read again, in the background.
async function changeSharing(method: string, path: string, body: object): Promise<RelayView> {
  const seen = eventsSeen.relay;
  const relay = await apiRequest<RelayView>(method, path, body);
  coreStore.relay = relay;
  if (eventsSeen.relay !== seen) loadRelay().catch(ignore);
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

export async function pauseSharing(minutes: number): Promise<void> {
  await changeSharing('POST', '/relay/pause', { minutes });
}

// ---- signing in and settings ----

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

export async function patchSettings(patch: Partial<Settings>): Promise<void> {
  applySettings(await apiRequest<Settings>('PUT', '/settings', patch));
}

export async function requestLogout(): Promise<void> {
  endSession();
  await apiRequest('POST', '/logout');
}

// ---- the connection ----

// The connection runs on in the core while its answer travels: the event stream may already have
// brought a newer state (connected), which an older answer (preparing) must not replace.
async function answerState(method: string, path: string, body?: unknown): Promise<void> {
  const seen = eventsSeen.state;
  const state = await apiRequest<State>(method, path, body);
  if (eventsSeen.state === seen) coreStore.state = state;
}

export async function connectTo(country: string, mode: Mode = 'vpn'): Promise<void> {
  await ensureSharing();
  await answerState('POST', '/connect', { country, mode });
}

export async function requestDisconnect(): Promise<void> {
  await answerState('POST', '/disconnect');
}

export async function cancelConnecting(): Promise<void> {
  await answerState('POST', '/connect/cancel');
}

export async function exportReceipt(path?: string | null): Promise<string> {
  const answer = await apiRequest<{ path: string }>('POST', '/receipt/export', path ? { path } : {});
  return answer.path;
}

// ---- credits and plans ----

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

// ---- the service ----

export async function installService(): Promise<void> {
  await invokeCommand('install_service');
  coreStore.serviceOutdated = false;
  void restartCoreLoop();
}

export async function uninstallService(): Promise<void> {
  await invokeCommand('uninstall_service');
  coreStore.state = null;
  coreStore.ready = false;
  coreStore.coreDown = true;
  coreStore.serviceOutdated = false;
  await refreshService();
}
