// Where the user is in the interface; these operations only change navState.
import { reactive } from 'vue';
import { readStored, writeStored } from './storage';
import type { Mode } from './types';

export type Tab = 'connect' | 'verify' | 'account';
export type Sub = null | 'share' | 'settings' | 'payment';
export type AuthStep = null | 'welcome' | 'login' | 'code';

const MODE_KEY = 'tormel.mode';

export function readStoredMode(): Mode {
  return readStored(MODE_KEY) === 'proxy' ? 'proxy' : 'vpn';
}

export const navState = reactive({
  tab: 'connect' as Tab,
  mode: readStoredMode(),
  sub: null as Sub,
  picking: false,
  authStep: null as AuthStep,
  email: '',
  planTarget: 'premium' as 'premium' | 'year',
});

export function setMode(mode: Mode): void {
  navState.mode = mode;
  writeStored(MODE_KEY, mode);
}

export function selectTab(tab: Tab): void {
  if (tab !== navState.tab) navState.picking = false;
  navState.tab = tab;
  navState.sub = null;
}

export function openPicker(mode?: Mode): void {
  if (mode) setMode(mode);
  navState.tab = 'connect';
  navState.sub = null;
  navState.picking = true;
}

export function openShareScreen(): void {
  navState.tab = 'account';
  navState.sub = 'share';
  navState.picking = false;
}
