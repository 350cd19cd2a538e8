// Decisions of the account, payment and sharing screens that do not depend on the page.
import type { RelayView } from '../core/types';

export type PlanClass = 'free' | 'premium' | 'year';
export type PlanAction = 'manage' | 'free' | 'year' | 'premium';

export const PLAN_CLASSES: readonly PlanClass[] = ['free', 'premium', 'year'];

export function planClass(plan: string | null | undefined): PlanClass {
  if (!plan || plan === 'free') return 'free';
  return plan.includes('annuel') || plan.includes('year') ? 'year' : 'premium';
}

// The service's plan id behind a paid class.
export function planId(cls: PlanClass): string {
  return cls === 'year' ? 'premium-annuel' : 'premium';
}

// The footer's call to action for the selected card, or null when there is nothing to do.
export function planAction(selected: PlanClass, current: PlanClass): PlanAction | null {
  if (selected === current) return current === 'free' ? null : 'manage';
  return selected;
}

export const CAP_MIN_GB = 1;
export const CAP_MAX_GB = 20;

// The slider's cap from the core's, or the current one while the core knows none.
export function sliderCap(capGb: number | undefined, current: number): number {
  if (!capGb) return current;
  return Math.min(CAP_MAX_GB, Math.max(CAP_MIN_GB, Math.round(capGb)));
}

export interface Reward {
  id: string;
  title: string;
  sub: string;
  cost?: number;
}

export const REWARDS: readonly Reward[] = [
  { id: 'ads', title: 'share.ads', sub: 'share.adsSub' },
  { id: 'premium_country_24h', title: 'share.premium24', sub: 'share.premium24Sub', cost: 50 },
  { id: 'premium_month', title: 'share.month', sub: 'share.monthSub', cost: 300 },
  { id: 'cash', title: 'share.cash', sub: 'share.cashSub' },
];

// Today's share of the daily cap, in percent.
export function shareProgress(todayGb: number, capGb: number): number {
  return capGb > 0 ? Math.min(100, (todayGb / capGb) * 100) : 0;
}

export type ShareStatus =
  | { key: 'shareActive.active'; network: string }
  | { key: 'shareActive.activeNoNetwork' | 'shareActive.pausedNetwork' | 'shareActive.pausedCap' | 'shareActive.pausedOther' }
  | { key: 'shareActive.pausedManual'; until: number };

export function shareStatus(relay: Pick<RelayView, 'serving' | 'networkName' | 'reason' | 'pausedUntil'>): ShareStatus {
  if (relay.serving) {
    return relay.networkName ? { key: 'shareActive.active', network: relay.networkName } : { key: 'shareActive.activeNoNetwork' };
  }
  switch (relay.reason) {
    case 'network':
      return { key: 'shareActive.pausedNetwork' };
    case 'cap':
      return { key: 'shareActive.pausedCap' };
    case 'paused':
      return { key: 'shareActive.pausedManual', until: relay.pausedUntil };
    default:
      return { key: 'shareActive.pausedOther' };
  }
}
