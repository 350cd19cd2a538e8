import { afterEach, describe, expect, it, vi } from 'vitest';
import { chooseScreen, nextAuthStep, showBack, showTabBar, type ShellNav, type ShellView } from '../../src/shell/choice';
import type { State } from '../../src/core/types';
import { installStorage } from './fakes';

const country = { code: 'FR', name: 'France', city: 'Paris' };
const exit = { kind: 'server', id: 'fr-1', city: 'Paris', ip: '203.0.113.9' };

function state(status: string, extra: object = {}): State {
  return { status, country: null, exit: null, preparing: null, blocked: null, ...extra } as unknown as State;
}
const view = (v: Partial<ShellView>): ShellView => ({ ready: true, coreDown: false, serviceOutdated: false, state: state('disconnected'), relay: null, ...v });
const nav = (n: Partial<ShellNav> = {}): ShellNav => ({ tab: 'connect', sub: null, picking: false, authStep: null, ...n });

const preparing = { country, steps: [], etaSeconds: 0, failed: false, alternatives: [] };

// [case, store, navigation, screen, tab bar shown, back button shown]
const rows: [string, ShellView, ShellNav, string | null, boolean, boolean][] = [
  ['outdated service beats everything', view({ serviceOutdated: true, state: state('signedOut') }), nav({ authStep: 'login' }), 'serviceUpdate', false, false],
  ['outdated but never reached: not yet', view({ serviceOutdated: true, ready: false, state: null }), nav(), null, false, false],
  ['core down before any state', view({ coreDown: true, ready: false, state: null }), nav(), 'coreDown', false, false],
  ['core down with a state keeps it', view({ coreDown: true, state: state('disconnected') }), nav(), 'countries', true, false],
  ['before the first answer', view({ ready: false, state: null }), nav(), null, false, false],
  ['signed out, no step yet', view({ state: state('signedOut') }), nav(), 'welcome', false, false],
  ['signed out, welcome', view({ state: state('signedOut') }), nav({ authStep: 'welcome' }), 'welcome', false, false],
  ['signed out, login', view({ state: state('signedOut') }), nav({ authStep: 'login' }), 'login', false, false],
  ['signed out, code', view({ state: state('signedOut') }), nav({ authStep: 'code', tab: 'account', sub: 'share' }), 'code', false, false],
  ['verify tab', view({}), nav({ tab: 'verify' }), 'verification', true, false],
  ['account', view({}), nav({ tab: 'account' }), 'account', true, false],
  ['sharing off', view({}), nav({ tab: 'account', sub: 'share' }), 'share', true, true],
  ['sharing on', view({ relay: { enabled: true } as ShellView['relay'] }), nav({ tab: 'account', sub: 'share' }), 'shareActive', true, true],
  ['settings', view({}), nav({ tab: 'account', sub: 'settings' }), 'settings', true, true],
  ['payment hides the tab bar', view({}), nav({ tab: 'account', sub: 'payment' }), 'payment', false, true],
  ['disconnected', view({}), nav(), 'countries', true, false],
  ['picker over a connection', view({ state: state('connected', { country, exit }) }), nav({ picking: true }), 'countries', true, false],
  ['preparing', view({ state: state('preparing', { preparing }) }), nav(), 'preparing', true, false],
  ['preparing failed', view({ state: state('preparing', { preparing: { ...preparing, failed: true } }) }), nav(), 'prepFailed', true, false],
  ['preparing without its record', view({ state: state('preparing') }), nav(), null, true, false],
  ['connected', view({ state: state('connected', { country, exit }) }), nav(), 'connected', true, false],
  ['connected without an exit', view({ state: state('connected', { country }) }), nav(), null, true, false],
  ['connected without a country', view({ state: state('connected', { exit }) }), nav(), null, true, false],
  ['blocked', view({ state: state('blocked', { blocked: { reason: 'no_measurement' } }) }), nav(), 'blocked', true, false],
  ['blocked without its record', view({ state: state('blocked') }), nav(), null, true, false],
  ['offline', view({ state: state('offline') }), nav(), 'offline', true, false],
  ['an unknown status', view({ state: state('later') }), nav(), 'countries', true, false],
];

describe('screen choice', () => {
  it.each(rows)('%s', (_, core, n, screen, tabBar, back) => {
    expect(chooseScreen(core, n)).toBe(screen);
    expect(showTabBar(core, n)).toBe(tabBar);
    expect(showBack(core, n)).toBe(back);
  });
});

describe('sign-in step', () => {
  it.each([
    ['not ready', false, true, false, null, undefined],
    ['new installation', true, true, false, null, 'welcome'],
    ['after a sign-out', true, true, true, null, 'login'],
    ['settings not loaded', true, true, undefined, null, 'welcome'],
    ['a step in progress stays', true, true, false, 'code', undefined],
    ['signed in clears it', true, false, true, 'code', null],
  ] as const)('%s', (_, ready, signedOut, onboarded, current, next) => {
    expect(nextAuthStep(ready, signedOut, onboarded, current)).toBe(next);
  });
});

describe('navigation', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it.each([
    ['proxy', 'proxy'],
    ['PROXY', 'vpn'],
    ['vpn', 'vpn'],
    [undefined, 'vpn'],
  ])('a stored mode %j starts as %j', async (stored, mode) => {
    installStorage(stored === undefined ? {} : { 'tormel.mode': stored });
    const { navState } = await import('../../src/core/nav');
    expect(navState.mode).toBe(mode);
  });

  it('keeps the picker only when the same tab is chosen again, and stores the mode', async () => {
    const storage = installStorage();
    const { navState, openPicker, openShareScreen, selectTab } = await import('../../src/core/nav');
    openPicker('proxy');
    expect({ ...navState }).toMatchObject({ tab: 'connect', sub: null, picking: true, mode: 'proxy' });
    expect(storage.get('tormel.mode')).toBe('proxy');
    selectTab('connect');
    expect(navState.picking).toBe(true);
    selectTab('account');
    expect(navState.picking).toBe(false);
    navState.sub = 'settings';
    selectTab('account');
    expect(navState.sub).toBeNull();
    openPicker();
    openShareScreen();
    expect({ ...navState }).toMatchObject({ tab: 'account', sub: 'share', picking: false, mode: 'proxy' });
  });
});
