// What the connection screens say about a switch, a refused gateway and a reconnect countdown.
import { hasMessage, translate } from '../i18n';
import { formatDecimal } from '../i18n/formats';
import type { State, SwitchInfo } from './types';

export function isProxyMode(state: State | null): boolean {
  return state?.mode === 'proxy';
}

// The switch row: its duration with at most one decimal, and the packets lost when the service said.
export function switchText(sw: Pick<SwitchInfo, 'tookMs' | 'lostPackets'>): string {
  if (sw.tookMs === null || sw.tookMs === undefined) return translate('switch.switchDone');
  const s = formatDecimal(sw.tookMs / 1000);
  if (sw.lostPackets === 0) return translate('switch.switchLossless', { s });
  if (sw.lostPackets === null || sw.lostPackets === undefined) return translate('switch.switchDone');
  return translate('switch.switchLoss', { s, n: sw.lostPackets });
}

export function blockedReasonKey(reason: string): string {
  const key = `blocked.reason.${reason}`;
  return reason && hasMessage(key) ? key : 'blocked.reason.unverifiable';
}

// The retry box: seconds left while a countdown runs, else "retrying"; the attempt is 1 when unknown.
export function offlineRetry(offline: State['offline']): { text: string; attempt: string } {
  const seconds = offline?.retryInSeconds ?? 0;
  return {
    text: seconds > 0 ? translate('offline.retryIn', { n: seconds }) : translate('offline.retrying'),
    attempt: translate('offline.attempt', { n: offline?.attempt || 1 }),
  };
}
