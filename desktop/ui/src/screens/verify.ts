// The verification screen's decisions that do not depend on the page.
import type { Check } from '../core/types';
import { isWebUrl } from '../core/platform';

export type Verdict = 'ok' | 'partial' | 'bad';

// A report that the app does not check and an anchor still to come do not make a session doubtful.
export function verdictOf(checks: readonly Check[]): Verdict {
  if (checks.some((c) => c.state === 'fail')) return 'bad';
  const fine = (c: Check) => c.state === 'ok' || c.key === 'attestationReport' || (c.key === 'anchor' && c.state === 'pending');
  return checks.every(fine) ? 'ok' : 'partial';
}

export function hasPending(checks: readonly Check[] | undefined): boolean {
  return !!checks?.some((c) => c.state === 'pending');
}

// The service site's public page for a receipt, or null when the site or the receipt cannot give one.
export function transparencyUrl(siteUrl: string | undefined, hash: string | undefined): string | null {
  if (!siteUrl || !hash || !isWebUrl(siteUrl)) return null;
  return `${siteUrl.replace(/\/+$/, '')}/transparence?empreinte=${encodeURIComponent(hash)}#registre`;
}

export function receiptFileName(hash: string): string {
  return `tormel-recu-${hash.slice(0, 8)}.json`;
}

export type SignedBy = 'signedBoth' | 'signedDevice' | 'signedExit' | 'signedNone';

export function signedBy(device: boolean, exit: boolean): SignedBy {
  if (device && exit) return 'signedBoth';
  if (device) return 'signedDevice';
  return exit ? 'signedExit' : 'signedNone';
}
