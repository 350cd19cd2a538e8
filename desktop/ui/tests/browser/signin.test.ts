// Sign-in screens in Chromium against the real simulated core (the simulated service takes any
// six-digit code but 480915).
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { Core, fakeCalls, launchBrowser, screen, serveDist, Session, type Site } from './harness';

let browser: Browser;
let site: Site;
let core: Core;
let french: Session;
let english: Session | null = null;

beforeAll(async () => {
  [browser, site] = await Promise.all([launchBrowser(), serveDist()]);
  french = await Session.open(browser, site);
});
afterAll(async () => {
  await browser?.close();
  await site?.close();
});
beforeEach(async () => {
  core = await Core.start(site.origin);
});
afterEach(async () => {
  await core.dispose();
  expect(french.errors).toEqual([]);
  expect(english?.errors ?? []).toEqual([]);
});

function open(session = french): Promise<Page> {
  return session.load({ coreInfo: core.info });
}

const activeLabel = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.id);
const boxValues = (page: Page) => page.locator('.code-box').evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value).join(','));

async function toCodeScreen(page: Page, email: string): Promise<void> {
  await page.getByRole('button', { name: 'J’ai déjà un compte' }).click();
  await page.locator('#email').fill(email);
  await page.locator('#email').press('Enter');
  await screen(page, 'code').waitFor();
}

describe('sign-in', () => {
  it('welcomes a new installation and signs in with the simulated code', async () => {
    const page = await open();
    await screen(page, 'welcome').waitFor();
    expect(await page.locator('h1').textContent()).toBe('Bienvenue sur Tormel');
    expect(await page.locator('html').getAttribute('lang')).toBe('fr');
    expect(await page.locator('nav').count()).toBe(0);

    await page.getByRole('button', { name: 'Commencer' }).click();
    await screen(page, 'login').waitFor();
    expect(await activeLabel(page)).toBe('email');
    const submit = page.getByRole('button', { name: 'Recevoir un code' });
    await page.locator('#email').fill('   ');
    expect(await submit.isDisabled()).toBe(true);

    await page.locator('#email').fill('  ana@example.org ');
    await submit.click();
    await screen(page, 'code').waitFor();
    expect(await page.locator('[data-screen="code"] .sub').textContent()).toContain('ana@example.org');
    expect(await activeLabel(page)).toBe('Chiffre 1 sur 6');
    expect(await page.locator('.code-hint').textContent()).toMatch(/^Rien reçu \? Vérifiez vos indésirables ou renvoyez le code dans [01]:\d\d\.$/);
    expect(await page.getByRole('button', { name: 'renvoyez le code' }).isDisabled()).toBe(true);

    const countries = page.waitForRequest((r) => r.url().endsWith('/countries'));
    await page.keyboard.type('123456');
    await screen(page, 'countries').waitFor();
    await countries;
    expect(await page.getByRole('navigation').getAttribute('aria-label')).toBe('Navigation principale');
    // The onboarded mark is saved after the sign-in answer, so the screen may come first.
    await expect.poll(() => core.call('GET', '/settings')).toMatchObject({ onboarded: true, language: 'fr' });
    expect((await fakeCalls(page)).filter((c) => c.cmd === 'core_info')).toHaveLength(1);
  });

  it('types into one box, refuses a wrong code, and signs in with a pasted code', async () => {
    const page = await open();
    await screen(page, 'welcome').waitFor();
    await toCodeScreen(page, 'bo@example.org');

    await page.getByLabel('Chiffre 4 sur 6').click();
    await page.keyboard.type('7');
    expect(await boxValues(page)).toBe(',,,7,,');
    expect(await activeLabel(page)).toBe('Chiffre 5 sur 6');
    await page.getByLabel('Chiffre 1 sur 6').click();
    await page.keyboard.press('Backspace');
    expect(await activeLabel(page)).toBe('Chiffre 1 sur 6');

    await page.keyboard.type('480915');
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toBe('Ce code n’est pas valide.');
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Chiffre 1 sur 6');
    expect(await boxValues(page)).toBe(',,,,,');

    let verifies = 0;
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/login/verify')) verifies++;
    });
    await page.locator('.code-grid').evaluate((grid) => {
      const data = new DataTransfer();
      data.setData('text/plain', '12 34-5678');
      grid.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await screen(page, 'countries').waitFor();
    expect(verifies).toBe(1);
    expect(await core.call('GET', '/state')).toMatchObject({ status: 'disconnected', user: { email: 'bo@example.org' } });
  });

  it('switches a first run to English in an English browser, resends a code after a minute, and keeps the language after sign-in', async () => {
    english = await Session.open(browser, site, { locale: 'en-US' });
    let page = await english.load({ coreInfo: core.info }, { fakeClock: true });
    await screen(page, 'welcome').waitFor();
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    expect(await page.locator('h1').textContent()).toBe('Welcome to Tormel');
    expect(await core.call('GET', '/settings')).toMatchObject({ language: 'en', onboarded: false });

    await page.getByRole('button', { name: 'I already have an account' }).click();
    await page.locator('#email').fill('cy@example.org');
    await page.getByRole('button', { name: 'Get a code' }).click();
    await page.getByLabel('Digit 1 of 6').waitFor();
    const resend = page.getByRole('button', { name: 'resend the code' });
    expect(await resend.isDisabled()).toBe(true);
    await page.clock.runFor(60_000);
    expect(await page.locator('.code-hint').textContent()).toBe('Nothing yet? Check your spam folder or resend the code.');
    const sent = page.waitForRequest((r) => r.url().endsWith('/login/code'));
    await resend.click();
    expect((await sent).postDataJSON()).toEqual({ email: 'cy@example.org', lang: 'en' });
    await page.getByText(/resend the code in (1:00|0:5\d)\.$/).waitFor();
    await page.getByLabel('Digit 1 of 6').click();
    await page.keyboard.type('654321');
    await screen(page, 'countries').waitFor();

    // Back to French through the core: a signed-in user keeps that choice in an English browser.
    await core.call('PUT', '/settings', { language: 'fr' });
    page = await open(english);
    await screen(page, 'countries').waitFor();
    expect(await page.locator('html').getAttribute('lang')).toBe('fr');
    expect(await page.getByRole('navigation').getAttribute('aria-label')).toBe('Navigation principale');
    expect(await core.call('GET', '/settings')).toMatchObject({ language: 'fr' });
  });
});
