// Which screen the window shows, and around it whether the tab bar and the back button are shown.
import type { AuthStep, Sub, Tab } from '../core/nav';
import type { RelayView, ServiceStatus, State } from '../core/types';

export type ScreenName =
  | 'serviceUpdate'
  | 'coreDown'
  | 'welcome'
  | 'login'
  | 'code'
  | 'verification'
  | 'account'
  | 'share'
  | 'shareActive'
  | 'settings'
  | 'payment'
  | 'countries'
  | 'preparing'
  | 'prepFailed'
  | 'connected'
  | 'blocked'
  | 'offline';

export interface ShellView {
  ready: boolean;
  coreDown: boolean;
  serviceOutdated: boolean;
  state: State | null;
  service?: ServiceStatus | null;
  relay: RelayView | null;
}

export interface ShellNav {
  tab: Tab;
  sub: Sub;
  picking: boolean;
  authStep: AuthStep;
}

export function pickConnectScreen(state: State | null, picking: boolean): ScreenName | null {
  if (picking || !state || state.status === 'disconnected' || state.status === 'signedOut') return 'countries';
  switch (state.status) {
    case 'preparing':
      if (state.preparing?.failed) return 'prepFailed';
      return state.preparing ? 'preparing' : null;
    case 'connected':
      return state.country && state.exit ? 'connected' : null;
    case 'blocked':
      return state.blocked ? 'blocked' : null;
    case 'offline':
      return 'offline';
    default:
      return 'countries';
  }
}

// The first rule that matches decides; null shows nothing under the header.
export function chooseScreen(core: ShellView, nav: ShellNav): ScreenName | null {
  if (core.serviceOutdated && core.ready) return 'serviceUpdate';
  if (core.coreDown && !core.state) return 'coreDown';
  if (!core.ready) return null;
  if (core.state?.status === 'signedOut') {
    if (nav.authStep === 'code') return 'code';
    if (nav.authStep === 'login') return 'login';
    return 'welcome';
  }
  if (nav.tab === 'verify') return 'verification';
  if (nav.tab === 'account') {
    if (nav.sub === 'share') return core.relay?.enabled ? 'shareActive' : 'share';
    if (nav.sub === 'settings') return 'settings';
    if (nav.sub === 'payment') return 'payment';
    return 'account';
  }
  return pickConnectScreen(core.state, nav.picking);
}

function signedOut(core: ShellView): boolean {
  return core.state?.status === 'signedOut';
}

export function showTabBar(core: ShellView, nav: ShellNav): boolean {
  return (
    core.ready &&
    !core.serviceOutdated &&
    !signedOut(core) &&
    !(core.coreDown && !core.state) &&
    !(nav.tab === 'account' && nav.sub === 'payment')
  );
}

export function showBack(core: ShellView, nav: ShellNav): boolean {
  return !signedOut(core) && nav.tab === 'account' && nav.sub !== null;
}

// The sign-in step when the page becomes ready or the sign-in changes; undefined keeps the current one.
export function nextAuthStep(
  ready: boolean,
  isSignedOut: boolean,
  onboarded: boolean | undefined,
  current: AuthStep,
): AuthStep | undefined {
  if (!ready) return undefined;
  if (!isSignedOut) return null;
  if (current === null) return onboarded ? 'login' : 'welcome';
  return undefined;
}
