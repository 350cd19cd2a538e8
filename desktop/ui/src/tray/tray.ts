// The menu-bar tray: the page builds its menu and tooltip from the store and rebuilds them when the
// connection changes. Only inside the desktop program.
import { watch } from 'vue';
import { isDesktopApp, menu, tray, window_, type MenuEntry } from '../bridge';
import { connectTo, requestDisconnect } from '../core/actions';
import { invokeCommand } from '../core/client';
import { connectionMode, isActive, isProxyMode } from '../core/connection';
import { openPicker, openShareScreen } from '../core/nav';
import { coreStore } from '../core/state';
import type { CountryInfo, RelayView, State } from '../core/types';
import { translate as t } from '../i18n';
import { countryDisplayName, maskAddress } from '../i18n/formats';

export const TRAY_ID = 'tormel';
export const REBUILD_DELAY_MS = 150;

export interface TrayView {
  state: State | null;
  countries: CountryInfo[];
  relay: RelayView | null;
}

export function trayStatusLine(state: State | null): string {
  if (!state || state.status === 'signedOut') return t('tray.signedOut');
  const proxy = isProxyMode(state);
  switch (state.status) {
    case 'connected': {
      const name = state.country ? countryDisplayName(state.country) : '';
      return `${t(proxy ? 'tray.proxyActive' : 'tray.protected')} · ${name}`;
    }
    case 'preparing':
      return t('tray.connecting');
    case 'offline':
      return t(proxy ? 'tray.proxyOffline' : 'tray.offline');
    case 'blocked':
      return t('tray.blocked');
    default:
      return t('tray.notProtected');
  }
}

export function trayAddressLine(state: State | null): string | undefined {
  if (!state) return undefined;
  if (state.status === 'connected' && state.exit) {
    const latency = state.stats?.latencyMs ?? 0;
    return latency > 0 ? `${state.exit.ip} · ${t('common.ms', { ms: latency })}` : state.exit.ip;
  }
  if (state.status === 'disconnected' && state.publicIp) return maskAddress(state.publicIp.ip);
  return undefined;
}

function ignore(): void {}

// Show, unminimize, then focus, in that order.
export async function showMainWindow(): Promise<void> {
  await window_.show();
  await window_.unminimize();
  await window_.setFocus();
}

// The menu's entries; an entry is enabled only when it has an action.
export function trayMenuEntries({ state, countries, relay }: TrayView): MenuEntry[] {
  const entries: MenuEntry[] = [menu.item(trayStatusLine(state))];
  const address = trayAddressLine(state);
  if (address) entries.push(menu.item(address));
  if (state && state.status !== 'signedOut') {
    const mode = connectionMode(state);
    const find = (code: string) => countries.find((c) => c.code === code);
    const connect = (code: string) => () => void connectTo(code, mode).catch(ignore);
    const recents = state.recents ?? [];
    if (isActive(state)) {
      entries.push(menu.item(t('tray.disconnect'), () => void requestDisconnect().catch(ignore)));
    } else {
      const first = recents.length ? find(recents[0]) : undefined;
      if (first) entries.push(menu.item(t('tray.connectTo', { city: first.city }), connect(first.code)));
    }
    entries.push(menu.separator(), menu.item(t('tray.favorites')));
    for (const code of recents.slice(0, 3)) {
      const c = find(code);
      if (!c) continue;
      const here = state.status === 'connected' && state.country?.code === c.code;
      const detail = here ? t('tray.connected') : t('common.ms', { ms: c.latencyMs });
      entries.push(menu.item(`${countryDisplayName(c)} · ${detail}`, connect(c.code)));
    }
    entries.push(
      menu.separator(),
      menu.item(t('tray.allCountries'), () => {
        openPicker(mode === 'proxy' ? 'proxy' : undefined);
        void showMainWindow().catch(ignore);
      }),
      menu.item(`${t('tray.share')} · ${t(relay?.enabled ? 'tray.shareOn' : 'tray.shareOff')}`, () => {
        openShareScreen();
        void showMainWindow().catch(ignore);
      }),
    );
  }
  entries.push(
    menu.item(t('tray.open'), () => void showMainWindow().catch(ignore), 'CmdOrCtrl+O'),
    menu.separator(),
    menu.item(t('tray.quit'), () => void invokeCommand('quit_app').catch(ignore), 'CmdOrCtrl+Q'),
  );
  return entries;
}

export function buildTrayMenu(): MenuEntry[] {
  return trayMenuEntries(coreStore);
}

// Without the icon (not created yet) nothing happens; the next change tries again.
export async function updateTray(): Promise<void> {
  const icon = await tray.getById(TRAY_ID);
  if (!icon) return;
  await icon.setMenu(buildTrayMenu());
  await icon.setTooltip(`${t('app.name')} · ${trayStatusLine(coreStore.state)}`);
}

let watching = false;

// A burst of changes rebuilds the menu once, shortly after the last one; traffic figures alone do not.
export function watchTray(): void {
  if (watching || !isDesktopApp()) return;
  watching = true;
  let pending: ReturnType<typeof setTimeout> | undefined;
  watch(
    [
      () => coreStore.state?.status,
      () => coreStore.state?.mode,
      () => coreStore.state?.country?.code,
      () => coreStore.state?.exit?.ip,
      () => (coreStore.state?.recents ?? []).join(','),
      () => coreStore.countries.length,
      () => coreStore.relay?.enabled,
      () => coreStore.settings?.language,
    ],
    () => {
      clearTimeout(pending);
      pending = setTimeout(() => void updateTray().catch(ignore), REBUILD_DELAY_MS);
    },
    { immediate: true },
  );
}
