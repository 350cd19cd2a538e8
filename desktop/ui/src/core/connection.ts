// What the connected, blocked and offline screens say, in vpn and in proxy mode.
import type { InfoRow } from '../components/InfoList.vue';
import { hasMessage, translate as t } from '../i18n';
import { countryDisplayName, exitLabel, formatBytes, formatDecimal, groupHash, trailingNumber } from '../i18n/formats';
import type { Mode, RelayView, State, SwitchInfo } from './types';

export function isProxyMode(state: State | null): boolean {
  return state?.mode === 'proxy';
}

// The mode of the state's connection, "vpn" when the state names none.
export function connectionMode(state: State | null): Mode {
  return isProxyMode(state) ? 'proxy' : 'vpn';
}

// A connection that is up, coming up or coming back.
export function isActive(state: State | null): boolean {
  return !!state && ['connected', 'offline', 'preparing'].includes(state.status);
}

// The mode a new connection from the picker would replace, or null when it replaces none.
export function modeToReplace(state: State | null, chosen: Mode): Mode | null {
  if (!state || !isActive(state)) return null;
  const active = connectionMode(state);
  return active === chosen ? null : active;
}

// The switch row: its duration with at most one decimal, and the packets lost when the service said.
export function switchText(sw: Pick<SwitchInfo, 'tookMs' | 'lostPackets'>): string {
  if (sw.tookMs === null || sw.tookMs === undefined) return t('switch.switchDone');
  const s = formatDecimal(sw.tookMs / 1000);
  if (sw.lostPackets === 0) return t('switch.switchLossless', { s });
  if (sw.lostPackets === null || sw.lostPackets === undefined) return t('switch.switchDone');
  return t('switch.switchLoss', { s, n: sw.lostPackets });
}

// The details of a connection that is up, or of the exit switch that it just went through.
export function connectedRows(state: State, sw: SwitchInfo | null): InfoRow[] {
  if (sw) {
    return [
      { label: t('switch.newAddress'), value: sw.to.ip, mono: true },
      { label: t('switch.exit'), value: exitLabel(sw.to) },
      { label: t('switch.switch'), value: switchText(sw) },
      { label: t('switch.receipt'), value: t('switch.receiptSigned') },
    ];
  }
  const { exit, stats, proxy } = state;
  const rows: InfoRow[] = [
    { label: t('connected.visibleAddress'), value: exit?.ip ?? '', mono: true },
    { label: t('connected.exit'), value: exit ? t(`exit.${exit.kind}`) : '' },
    { label: t('connected.data'), value: t('connected.dataValue', { rx: formatBytes(stats.rxBytes), tx: formatBytes(stats.txBytes) }) },
  ];
  if (stats.latencyMs > 0) rows.push({ label: t('connected.latency'), value: t('common.ms', { ms: stats.latencyMs }) });
  if (isProxyMode(state) && proxy) rows.push({ label: t('proxy.localAddress'), value: `${proxy.host}:${proxy.port}`, mono: true });
  return rows;
}

export function blockedReasonKey(reason: string): string {
  const key = `blocked.reason.${reason}`;
  return reason && hasMessage(key) ? key : 'blocked.reason.unverifiable';
}

// The body's key and the rows of a refused gateway.
export function blockedView(state: State): { body: string; rows: InfoRow[] } {
  const b = state.blocked!;
  const proxy = isProxyMode(state);
  const kill = state.killSwitch?.active === true;
  return {
    body: proxy ? 'blocked.bodyProxy' : kill ? 'blocked.body' : 'blocked.bodyOpen',
    rows: [
      { label: t('blocked.gateway'), value: t('blocked.gatewayValue', { city: b.gatewayCity, n: trailingNumber(b.gatewayId) }) },
      { label: t('blocked.received'), value: groupHash(b.measurement ?? '') || '—', mono: true },
      { label: t('blocked.registry'), value: t(blockedReasonKey(b.reason)), tone: 'bad' },
      proxy
        ? { label: t('blocked.proxy'), value: t('blocked.proxyValue') }
        : { label: t('blocked.kill'), value: t(kill ? 'blocked.killOn' : 'blocked.killOff') },
    ],
  };
}

// The body's key, the retry box and the rows while the core reconnects. The countdown moves only
// with a new state: the core counts, the screen has no timer.
export function offlineView(state: State, relay: RelayView | null): { body: string; retry: string; attempt: string; rows: InfoRow[] } {
  const proxy = isProxyMode(state);
  const kill = state.killSwitch?.active === true;
  const seconds = state.offline?.retryInSeconds ?? 0;
  const rows: InfoRow[] = [];
  const network = relay?.networkName ?? '';
  if (network) rows.push({ label: t('offline.network'), value: t('offline.networkValue', { name: network }) });
  const country = state.country;
  if (country) {
    rows.push({ label: t('offline.kept'), value: t('offline.keptValue', { city: country.city, country: countryDisplayName(country) }) });
  }
  rows.push(
    proxy
      ? { label: t('offline.proxyRest'), value: t('offline.proxyRestValue') }
      : { label: t('offline.kill'), value: t(kill ? 'offline.killOn' : 'offline.killOff') },
  );
  return {
    body: proxy ? 'offline.bodyProxy' : kill ? 'offline.body' : 'offline.bodyOpen',
    retry: seconds > 0 ? t('offline.retryIn', { n: seconds }) : t('offline.retrying'),
    attempt: t('offline.attempt', { n: state.offline?.attempt || 1 }),
    rows,
  };
}
