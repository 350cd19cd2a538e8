// The verify and account tabs in Chromium against one simulated core, signed in and connected to FR:
// verification and receipt export, account and payment, sharing, settings; then every main screen
// through axe-core and into screenshots, in both themes and both languages.
import { chownSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { Page, Request } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { fakeCalls, openStage, screen, Session, until, type Core, type FakeHost, type Stage } from './harness';
import { brokenLines, crampedRing, edgeContrast, keepScreenshot, outsideWindow, seriousViolations, unevenButtons } from './review';

interface Check {
  key: string;
  state: string;
}

let stage: Stage;
let core: Core;
let session: Session;
let folder: string;

beforeAll(async () => {
  stage = await openStage('eve@example.org');
  core = stage.core;
  folder = mkdtempSync(path.join(tmpdir(), 'tormel-export-'));
  // A core running as root writes a chosen file as the folder's owner, and never into root's folders.
  if (process.getuid?.() === 0) chownSync(folder, 65534, 65534);
  await core.call('POST', '/connect', { country: 'FR', mode: 'vpn' });
  session = await Session.open(stage.browser, stage.site);
}, 60_000);
afterAll(async () => {
  await stage?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});
afterEach(() => {
  expect(session.errors).toEqual([]);
});

// The page, signed in, on the given tab; the fake host answers as given.
async function open(tab: 'Vérifier' | 'Compte', answers: FakeHost['answers'] = {}): Promise<Page> {
  const page = await session.load({ coreInfo: core.info, answers });
  await page.getByRole('navigation').waitFor();
  await page.getByRole('navigation').getByRole('button', { name: tab }).click();
  return page;
}

// Requests the page sends to the core from now on, as "METHOD /path body".
function record(page: Page): string[] {
  const seen: string[] = [];
  page.on('request', (r: Request) => {
    const url = new URL(r.url());
    if (url.origin !== core.base || r.method() === 'OPTIONS' || r.method() === 'GET') return;
    seen.push(`${r.method()} ${url.pathname}${r.postData() ? ` ${r.postData()}` : ''}`);
  });
  return seen;
}

// Plain spaces for the no-break ones that number and date formats put in.
const spaced = (text: string | null) => (text ?? '').replace(/\s/g, ' ');

const opened = async (page: Page) => (await fakeCalls(page)).filter((c) => c.cmd === 'opener|open_url').map((c) => c.args.url);

describe('verification', () => {
  it('shows the seven checks, copies the fingerprint and exports the receipt through the save dialog', async () => {
    // Once the device has signed the receipt, only the public anchor is still to come.
    const view = await until(
      'a signed receipt',
      async () => {
        const v = await core.call<{ checks: Check[]; receipt: { hash: string } } | null>('GET', '/verification');
        return v?.checks.find((c) => c.key === 'deviceSignature')?.state === 'ok' ? v : null;
      },
      20_000,
    );
    const target = path.join(folder, 'reçu.json');
    const page = await open('Vérifier', { 'dialog|save': target });
    await session.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stage.site.origin });
    await screen(page, 'verification').locator('.check-row').first().waitFor();

    const rows = await page.locator('.check-row').evaluateAll((els) =>
      els.map((e) => [e.getAttribute('data-key'), e.getAttribute('data-state'), (e as HTMLElement).innerText.replace(/\s+/g, ' ').trim()]),
    );
    expect(rows.map((r) => r[0])).toEqual(view.checks.map((c) => c.key));
    expect(rows.map((r) => r[1])).toEqual(view.checks.map((c) => c.state));
    expect(rows[0][2]).toBe('Version au registre Version 2.4.1 publiée');
    expect(await page.getByRole('heading', { level: 1 }).textContent()).toBe('Passerelle vérifiée');
    expect(await page.getByText(/^Vérifiée à \d\d:\d\d$/).count()).toBe(1);
    // The ring of a check still to come is seen in both themes (3:1, as for any graphic).
    for (const colorScheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme });
      expect(await edgeContrast(page, '.check-ring'), colorScheme).toBeGreaterThanOrEqual(3);
    }
    await page.emulateMedia({ colorScheme: null });
    const short = view.receipt.hash.slice(0, 4);
    expect(await page.locator('.info-row', { hasText: 'Empreinte' }).last().textContent()).toContain(`${short} ${view.receipt.hash.slice(4, 8)} … `);

    await page.getByRole('button', { name: 'Copier l’empreinte du reçu' }).click();
    await page.getByRole('status').getByText('Empreinte copiée.').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(view.receipt.hash);

    const sent = record(page);
    await page.getByRole('button', { name: 'Exporter le reçu' }).click();
    await page.getByRole('status').getByText(`Reçu enregistré : ${target}`).waitFor();
    const dialog = (await fakeCalls(page)).filter((c) => c.cmd === 'dialog|save');
    expect(dialog.map((c) => c.args)).toEqual([
      { defaultPath: `tormel-recu-${view.receipt.hash.slice(0, 8)}.json`, filters: [{ name: 'Reçu Tormel', extensions: ['json'] }] },
    ]);
    expect(JSON.parse(readFileSync(target, 'utf8'))).toMatchObject({ format: 'tormel-receipt/1', hash: view.receipt.hash });

    // Cancelled: nothing sent, nothing said. Refused by the core: its message.
    await page.evaluate(() => (window as unknown as { __tormelFake: { set(c: string, a: unknown): void } }).__tormelFake.set('dialog|save', null));
    await page.getByRole('button', { name: 'Exporter le reçu' }).click();
    await until('the message cleared', async () => (await page.getByRole('status').count()) === 0);
    await page.evaluate(() => (window as unknown as { __tormelFake: { set(c: string, a: unknown): void } }).__tormelFake.set('dialog|save', 'reçu.json'));
    await page.getByRole('button', { name: 'Exporter le reçu' }).click();
    await page.getByRole('alert').getByText('Cet emplacement n’est pas valide.').waitFor();
    expect(sent).toEqual([
      `POST /receipt/export ${JSON.stringify({ path: target })}`,
      'POST /receipt/export {"path":"reçu.json"}',
    ]);

    // The published code and the receipt on the service's site open in the browser.
    await page.getByRole('button', { name: 'Voir le code de cette version' }).click();
    await page.getByRole('button', { name: 'Voir le reçu sur le site' }).click();
    await until('two links opened', async () => (await opened(page)).length === 2);
    const [source, onSite] = await opened(page);
    expect(source).toMatch(/^https?:\/\/.+\/code\/2\.4\.1$/);
    expect(onSite).toMatch(new RegExp(`/transparence\\?empreinte=${view.receipt.hash}#registre$`));
  });
});

describe('account', () => {
  it('selects plans, opens the portal, and pays for the yearly plan on the payment page', async () => {
    const page = await open('Compte');
    await page.getByRole('heading', { name: 'eve@example.org' }).waitFor();
    expect(await page.locator('.avatar').textContent()).toBe('E');
    // The simulated user is on the monthly plan: managing it is the call to action.
    const manage = page.getByRole('button', { name: 'Gérer mon abonnement' });
    await manage.waitFor();
    expect(await page.locator('[data-plan="premium"]').getAttribute('aria-pressed')).toBe('true');
    // The prices come with the account, which the screen loads after it shows.
    await page.locator('[data-plan="year"] .plan-price', { hasText: '49' }).waitFor();
    expect(spaced(await page.locator('[data-plan="year"]').textContent())).toContain('49,90 € / an');
    expect(await page.locator('.group', { hasText: 'Cet appareil' }).count()).toBe(1);
    await manage.click();
    await until('the portal opened', async () => (await opened(page)).length === 1);
    expect((await opened(page))[0]).toMatch(/\/portal\/mock$/);

    await page.locator('[data-plan="free"]').click();
    expect(await page.getByRole('button', { name: 'Revenir à la formule gratuite' }).count()).toBe(1);
    await page.locator('[data-plan="year"]').click();
    await page.getByRole('button', { name: 'Passer à l’annuel' }).click();
    await screen(page, 'payment').waitFor();
    expect(await page.getByRole('navigation').count()).toBe(0);
    expect((await page.locator('.info-row').allTextContents()).map(spaced)).toEqual([
      'FormulePremium annuel',
      'Prix49,90 € par an',
      expect.stringMatching(/^Début\d+ [a-zé]+\.? \d{4}$/),
      'Total aujourd’hui49,90 €',
    ]);
    // Not a Mac: the card is the only way, and the main button.
    expect(await page.getByRole('button', { name: 'Payer avec Apple Pay' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Payer par carte' }).click();
    await until('the checkout opened', async () => (await opened(page)).length === 2);
    expect((await opened(page))[1]).toMatch(/\/checkout\/mock\?plan=premium-annuel$/);

    await page.getByRole('button', { name: 'Retour' }).click();
    await screen(page, 'account').waitFor();
  });
});

describe('sharing', () => {
  it('asks for consent, keeps focus inside the terms, then shares, pauses, resumes and stops', async () => {
    const page = await open('Compte');
    await page.getByRole('button', { name: /^Partager ma connexion/ }).click();
    await screen(page, 'share').waitFor();
    // 120 credits: the 50-credit reward can be redeemed, the 300-credit one only shows its cost.
    const month = page.locator('[data-reward="premium_month"]');
    expect([await month.getByRole('button').count(), spaced(await month.locator('.reward-end').textContent())]).toEqual([0, '300 crédits']);
    await page.locator('[data-reward="premium_country_24h"]').getByRole('button', { name: 'Échanger' }).click();
    await page.getByRole('status').getByText('Récompense obtenue.').waitFor();
    expect((await core.call<{ credits: number }>('GET', '/relay')).credits).toBeLessThan(120);

    const sent = record(page);
    const toggle = page.getByRole('switch', { name: 'Partager ma connexion' });

    await toggle.click();
    await page.getByRole('alert').getByText('Cochez la case pour accepter les conditions du partage.').waitFor();
    expect(sent).toEqual([]);

    // The terms open from the consent line without ticking it; Tab stays inside; Escape returns.
    const link = page.getByRole('button', { name: 'conditions du partage' });
    await link.click();
    const dialog = page.getByRole('dialog', { name: 'Conditions du partage' });
    await dialog.waitFor();
    expect(await page.locator('#app').getAttribute('inert')).toBe('');
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'dialog');
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim().slice(0, 20) ?? '');
    const inside = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe('Fermer');
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab');
      expect(await inside()).toBe(true);
    }
    expect(await seriousViolations(page)).toEqual([]);
    // The panel stands out from the dimmed page in the dark theme as much as in the light one.
    const edges: Record<string, number> = {};
    for (const colorScheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme });
      edges[colorScheme] = await edgeContrast(page, '.dialog');
    }
    await page.emulateMedia({ colorScheme: null });
    expect(edges.dark).toBeGreaterThanOrEqual(edges.light);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await page.locator('#app').getAttribute('inert')).toBeNull();
    expect(await focused()).toBe('conditions du partag');
    expect(await page.locator('#share-consent').isChecked()).toBe(false);

    // By keyboard: the cap one step up, the box ticked, the switch turned on.
    await page.locator('#cap').focus();
    await page.keyboard.press('ArrowRight');
    await page.locator('#share-consent').focus();
    await page.keyboard.press('Space');
    await toggle.focus();
    await page.keyboard.press('Space');
    await screen(page, 'shareActive').waitFor();
    expect(sent).toEqual(['PUT /relay {"enabled":true,"capGb":6,"consent":true}']);
    expect(await page.evaluate(() => localStorage.getItem('tormel.sharing'))).toBe('on');
    expect(await page.getByRole('progressbar', { name: 'Partage du jour' }).getAttribute('aria-valuemax')).toBe('6');

    await page.getByRole('button', { name: 'Pause d’une heure' }).click();
    await page.getByRole('button', { name: 'Reprendre' }).waitFor();
    // The core stops serving at its sharing controller's next step.
    await page.locator('.status-line').getByText(/^En pause jusqu’à \d\d:\d\d$/).waitFor();
    expect((await core.call<{ pausedUntil: number }>('GET', '/relay')).pausedUntil).toBeGreaterThan(Date.now() + 59 * 60_000);
    await page.getByRole('button', { name: 'Reprendre' }).click();
    await page.getByRole('button', { name: 'Pause d’une heure' }).waitFor();
    expect((await core.call<{ pausedUntil: number }>('GET', '/relay')).pausedUntil).toBe(0);

    await page.getByRole('button', { name: 'Arrêter le partage' }).click();
    await screen(page, 'share').waitFor();
    expect(sent.slice(1)).toEqual([
      'POST /relay/pause {"minutes":60}',
      'POST /relay/pause {"minutes":0}',
      'PUT /relay {"enabled":false,"capGb":6,"consent":false}',
    ]);
    expect(await page.evaluate(() => localStorage.getItem('tormel.sharing'))).toBe('off');
  });
});

describe('settings', () => {
  it('sends every change to the core and shows only what it accepted', async () => {
    const { version } = await core.call<{ version: string }>('GET', '/health');
    const page = await open('Compte', {
      service_status: { bundled: true, installed: true, appVersion: version },
      uninstall_service: { error: 'service_cancelled' },
    });
    await page.getByRole('button', { name: 'Réglages avancés' }).click();
    await screen(page, 'settings').waitFor();

    // A switch by keyboard.
    const kill = page.getByRole('switch', { name: 'Coupure d’urgence' });
    expect(await kill.getAttribute('aria-checked')).toBe('true');
    await kill.focus();
    await page.keyboard.press('Space');
    await until('the kill switch off', async () => (await kill.getAttribute('aria-checked')) === 'false');
    expect(await core.call('GET', '/settings')).toMatchObject({ killSwitch: false });

    // Apps outside the tunnel: trimmed, never twice, removable.
    const sent = record(page);
    for (const name of [' Mail ', 'Mail  ']) {
      await page.getByRole('button', { name: 'Ajouter une application' }).click();
      expect(await page.evaluate(() => document.activeElement?.getAttribute('placeholder'))).toBe('Nom de l’application');
      await page.keyboard.type(name);
      await page.keyboard.press('Enter');
      await page.locator('[data-app="Mail"]').waitFor();
    }
    expect(await page.getByPlaceholder('Nom de l’application').count()).toBe(0);
    expect(sent).toEqual(['PUT /settings {"excludedApps":["Mail"]}']);
    await page.getByRole('button', { name: 'Retirer' }).click();
    await page.locator('[data-app="Mail"]').waitFor({ state: 'detached' });

    await page.locator('#protocole').selectOption('tcp');
    await page.getByRole('button', { name: 'Sombre' }).click();
    await until('the dark theme', async () => (await page.locator('html').getAttribute('data-theme')) === 'dark');
    await page.locator('#langue').selectOption('en');
    await page.getByRole('switch', { name: 'Kill switch' }).waitFor();
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    expect(await core.call('GET', '/settings')).toMatchObject({ killSwitch: false, excludedApps: [], protocol: 'tcp', theme: 'dark', language: 'en' });

    // Removing the service asks first; its refusal is said and the confirmation closes.
    await page.getByRole('button', { name: 'Uninstall the service' }).click();
    await page.getByRole('button', { name: 'Confirm uninstall' }).click();
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('button', { name: 'Uninstall the service' }).count()).toBe(1);

    await core.call('PUT', '/settings', { killSwitch: true, protocol: 'auto', theme: 'auto', language: 'fr' });
  });
});

describe('removing the service', () => {
  // [language, the button, the confirmation's two buttons]
  it.each([
    ['fr', 'Désinstaller le service', 'Confirmer la désinstallation', 'Annuler'],
    ['en', 'Uninstall the service', 'Confirm uninstall', 'Cancel'],
  ])('of a core installed from the bundle asks with both buttons inside the window (%s)', async (language, uninstall, confirm, cancel) => {
    const { version } = await core.call<{ version: string }>('GET', '/health');
    await core.call('PUT', '/settings', { language });
    try {
      const page = await session.load({ coreInfo: core.info, answers: { service_status: { bundled: true, installed: true, appVersion: version } } });
      await page.getByRole('navigation').getByRole('button').last().click();
      await page.locator('.card-link').nth(1).click();
      await screen(page, 'settings').waitFor();
      await page.getByRole('button', { name: uninstall }).click();
      const cancelButton = page.getByRole('button', { name: cancel, exact: true });
      await page.getByRole('button', { name: confirm }).waitFor();
      // Scrolled down to the row only, as the user would: nothing is brought in from the side.
      await page.locator('.service-actions').evaluate((row) => row.scrollIntoView({ block: 'center' }));
      expect(await outsideWindow(page)).toEqual([]);
      const reached = await cancelButton.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      });
      expect(reached).toBe(true);

      await cancelButton.click();
      await page.getByRole('button', { name: uninstall }).waitFor();
      expect(await page.getByRole('button', { name: confirm }).count()).toBe(0);
      expect((await fakeCalls(page)).map((c) => c.cmd)).not.toContain('uninstall_service');
    } finally {
      await core.call('PUT', '/settings', { language: 'fr' });
    }
  });
});

describe('review', () => {
  // Screenshots in every theme and language; the rules in both themes, each in one language; the
  // line breaks, what reaches past the window's sides and buttons out of level in each language.
  const looks = [
    { language: 'fr', theme: 'light', axe: true },
    { language: 'fr', theme: 'dark', axe: false },
    { language: 'en', theme: 'light', axe: false },
    { language: 'en', theme: 'dark', axe: true },
  ] as const;
  const names = { fr: { verify: 'Vérifier', account: 'Compte' }, en: { verify: 'Verify', account: 'Account' } };

  it('has no serious accessibility violation on any main screen, and keeps their screenshots', async () => {
    const found: Record<string, unknown> = {};
    const page = session.page;
    const { version } = await core.call<{ version: string }>('GET', '/health');
    for (const { language, theme, axe } of looks) {
      await core.call('PUT', '/settings', { theme, language });
      await core.call('PUT', '/relay', { enabled: false, capGb: 5, consent: false });
      // A core installed from the bundle, so that the settings show the service.
      await session.load({ coreInfo: core.info, answers: { service_status: { bundled: true, installed: true, appVersion: version } } });
      await page.getByRole('navigation').waitFor();
      const shoot = async (name: string, screenName = name) => {
        await screen(page, screenName).waitFor();
        if (axe) found[`${name} ${theme} ${language}`] = await seriousViolations(page);
        if (theme === 'light') found[`${name} ${language} lines`] = [...(await brokenLines(page)), ...(await outsideWindow(page)), ...(await unevenButtons(page))];
        await keepScreenshot(page, `${name}-${theme}-${language}`);
      };
      const tab = (name: string) => page.getByRole('navigation').getByRole('button', { name }).click();

      await tab(names[language].verify);
      await page.locator('.check-row').first().waitFor();
      await shoot('verification');
      await tab(names[language].account);
      await page.locator('[data-plan="year"] .plan-price', { hasText: '49' }).waitFor();
      await shoot('account');
      await page.locator('[data-plan="year"]').click();
      await page.locator('.footer .btn').click();
      await shoot('payment');
      await page.locator('.header-back').click();
      await page.locator('.card-link').first().click();
      await shoot('share');
      // The terms panel with its text focused from the keyboard: the ring inside the panel, off the text.
      await page.locator('.consent .link').click();
      await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'dialog');
      await page.keyboard.press('Tab');
      await page.waitForFunction(() => document.activeElement?.classList.contains('dialog-body'));
      found[`terms ${theme} ${language} ring`] = await crampedRing(page);
      await shoot('terms', 'share');
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await page.locator('#share-consent').check();
      await page.getByRole('switch').click();
      await shoot('shareActive');
      await page.locator('.header-back').click();
      await page.locator('.card-link').nth(1).click();
      await shoot('settings');
      await page.locator('.service-actions .btn').click();
      await page.locator('.service-actions').evaluate((row) => row.scrollIntoView({ block: 'center' }));
      await shoot('uninstall', 'settings');
    }
    expect(Object.fromEntries(Object.entries(found).filter(([, v]) => (v as unknown[]).length))).toEqual({});
  }, 120_000);
});
