import { describe, expect, it } from 'vitest';
import { planAction, planClass, planId, shareProgress, shareStatus, sliderCap, type PlanClass } from '../../src/screens/account';

describe('plans', () => {
  it.each<[string | undefined, PlanClass]>([
    [undefined, 'free'],
    ['', 'free'],
    ['free', 'free'],
    ['premium', 'premium'],
    ['premium-annuel', 'year'],
    ['year', 'year'],
    ['business', 'premium'],
  ])('the plan %s is the class %s', (plan, cls) => {
    expect(planClass(plan)).toBe(cls);
  });

  it('prices the paid classes with the service’s plan ids', () => {
    expect([planId('premium'), planId('year')]).toEqual(['premium', 'premium-annuel']);
  });

  // [selected, current, footer action]
  it.each<[PlanClass, PlanClass, string | null]>([
    ['free', 'free', null],
    ['premium', 'free', 'premium'],
    ['year', 'free', 'year'],
    ['premium', 'premium', 'manage'],
    ['year', 'year', 'manage'],
    ['free', 'premium', 'free'],
    ['year', 'premium', 'year'],
    ['premium', 'year', 'premium'],
  ])('selecting %s with the class %s offers %s', (selected, current, action) => {
    expect(planAction(selected, current)).toBe(action);
  });
});

describe('sharing', () => {
  it.each<[number | undefined, number]>([
    [undefined, 7],
    [0, 7],
    [0.4, 1],
    [5.5, 6],
    [12, 12],
    [37, 20],
  ])('a core cap of %s puts the slider on %d', (capGb, cap) => {
    expect(sliderCap(capGb, 7)).toBe(cap);
  });

  it.each<[number, number, number]>([
    [1, 4, 25],
    [6, 5, 100],
    [3, 0, 0],
  ])('%d GB of %d GB is %d %%', (today, cap, percent) => {
    expect(shareProgress(today, cap)).toBe(percent);
  });

  it.each<[string, { serving: boolean; networkName: string; reason: string }, object]>([
    ['serving on a named network', { serving: true, networkName: 'Maison', reason: '' }, { key: 'shareActive.active', network: 'Maison' }],
    ['serving on an unnamed network', { serving: true, networkName: '', reason: '' }, { key: 'shareActive.activeNoNetwork' }],
    ['paused by the network', { serving: false, networkName: '', reason: 'network' }, { key: 'shareActive.pausedNetwork' }],
    ['paused by the cap', { serving: false, networkName: 'Maison', reason: 'cap' }, { key: 'shareActive.pausedCap' }],
    ['paused by the user', { serving: false, networkName: '', reason: 'paused' }, { key: 'shareActive.pausedManual', until: 42 }],
    ['paused by the service', { serving: false, networkName: '', reason: 'backend' }, { key: 'shareActive.pausedOther' }],
  ])('%s', (_, relay, status) => {
    expect(shareStatus({ ...relay, pausedUntil: 42 })).toEqual(status);
  });
});
