// The connect tab against one simulated core, followed by a French and an English page at once: the
// picker, a connection and its screens, the simulations, the tray menu and notifications. The cases
// run in order and share the core's state. Each main screen is checked with axe and photographed in
// both themes and both languages (build folder, "screenshots").
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { fakeCalls, openStage, screen, Session, until, type Core, type Stage } from './harness';
import { brokenLines, edgeContrast, keepScreenshot, outsideWindow, seriousViolations, unevenButtons } from './review';

let stage: Stage;
let core: Core;
let fr: Session;
let en: Session;
let page: Page;
let english: Page;

beforeAll(async () => {
  stage = await openStage('ana@example.org');
  core = stage.core;
  [fr, en] = await Promise.all([Session.open(stage.browser, stage.site), Session.open(stage.browser, stage.site, { locale: 'en-US' })]);
  page = await fr.load({ coreInfo: core.info });
  await screen(page, 'countries').waitFor();
  // The English page reads its language when it loads; the French one keeps French.
  await core.call('PUT', '/settings', { language: 'en', onboarded: true });
  english = await en.load({ coreInfo: core.info });
  await english.getByText('Not connected').waitFor();
}, 60_000);
afterAll(() => stage?.close());
afterEach(() => {
  expect(fr.errors).toEqual([]);
  expect(en.errors).toEqual([]);
});

type Call = { cmd: string; args: Record<string, unknown> };
const callsOf = async (p: Page, cmd: string) => (await fakeCalls(p)).filter((c: Call) => c.cmd === cmd);
const menuTexts = async (p: Page) => {
  const items = (await callsOf(p, 'tray|set_menu')).at(-1)?.args.items as { type: string; text?: string }[] | undefined;
  return (items ?? []).map((i) => i.text ?? '—');
};
const rows = (p: Page) =>
  p.locator('.info-row').evaluateAll((els) => els.map((e) => `${e.querySelector('dt')!.textContent} = ${e.querySelector('dd')!.textContent!.trim()}`));
const focusedText = (p: Page) => p.evaluate(() => document.activeElement?.textContent?.trim() ?? '');

// No serious or critical violation, in both themes.
async function checkAxe(name: string): Promise<void> {
  for (const colorScheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme });
    expect(await seriousViolations(page), `${name} (${colorScheme})`).toEqual([]);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// Both pages, both themes, at the same time; in both languages no line breaks where a reader trips,
// nothing reaches past the window's sides and buttons side by side are level.
async function photograph(name: string): Promise<void> {
  await Promise.all(
    [
      [page, 'fr'],
      [english, 'en'],
    ].map(async ([p, lang]) => {
      const target = p as Page;
      await screen(target, name).waitFor();
      expect([...(await brokenLines(target)), ...(await outsideWindow(target)), ...(await unevenButtons(target))], `${name} (${lang})`).toEqual([]);
      for (const colorScheme of ['light', 'dark'] as const) {
        await target.emulateMedia({ colorScheme });
        await keepScreenshot(target, `${name}-${lang}-${colorScheme}`);
      }
      await target.emulateMedia({ colorScheme: 'light' });
    }),
  );
}

describe('connect tab', () => {
  it('picks a country: groups, search, mode fit and the keyboard', async () => {
    // The countries load after the screen shows.
    await page.locator('.country-list h2').first().waitFor();
    expect(await page.locator('.country-list h2').allTextContents()).toEqual(['Disponibles tout de suite', 'Autres pays']);
    const connect = page.locator('.footer .btn-primary');
    expect(await connect.textContent()).toContain('Se connecter — France');
    expect(await page.locator('.hint').textContent()).toBe('Serveur permanent : connexion immédiate.');
    expect(await page.locator('[data-screen="countries"] .note.selectable').textContent()).toBe('88.163.12.— · Paris · Orange');
    await until('the tray menu', async () => (await menuTexts(page)).length);
    expect((await menuTexts(page)).slice(0, 2)).toEqual(['Non protégé', '88.163.12.—']);

    const search = page.getByRole('searchbox', { name: 'Rechercher un pays' });
    await search.fill('tok');
    expect(await page.locator('.country-row').count()).toBe(1);
    await page.getByRole('button', { name: /^Japon/ }).click();
    expect(await page.getByRole('radio', { name: /VPN/ }).isDisabled()).toBe(true);
    expect(await page.getByRole('radio', { name: /Proxy/ }).isChecked()).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem('tormel.mode'))).toBe('proxy');
    expect(await page.locator('.hint').textContent()).toBe('Ce pays n’est disponible qu’en mode proxy.');
    await search.fill('zzz');
    await page.getByText('Aucun pays ne correspond à votre recherche.').waitFor();
    expect(await connect.textContent()).toContain('Se connecter — Japon');

    // Arrows move along the mode choice; Space presses a country row.
    await search.fill('');
    await page.getByRole('button', { name: /^France/ }).focus();
    await page.keyboard.press('Space');
    expect(await page.getByRole('button', { name: /^France/ }).getAttribute('aria-pressed')).toBe('true');
    await page.getByRole('radio', { name: /Proxy/ }).focus();
    await page.keyboard.press('ArrowLeft');
    expect(await page.getByRole('radio', { name: /VPN/ }).isChecked()).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem('tormel.mode'))).toBe('vpn');

    await checkAxe('countries');
    await photograph('countries');
  });

  it('connects to France: the connected screen, the tray rebuilt, the switch and the terms dialog by keyboard', async () => {
    const rebuilds = (await callsOf(page, 'tray|set_menu')).length;
    await page.getByRole('button', { name: 'Se connecter — France' }).click();
    await screen(page, 'connected').waitFor();
    expect(await page.locator('h1').textContent()).toBe('Paris');
    expect(await page.locator('.sub').textContent()).toMatch(/^France · \d\d:\d\d heure locale$/);
    expect(await page.locator('.status-line').first().textContent()).toContain('Protégé depuis 0 min');
    expect(await page.getByRole('list', { name: 'Trajet : Paris, Francfort, Paris' }).count()).toBe(1);
    await page.getByText('Latence').waitFor();
    const exitIp = (await core.call<{ exit: { ip: string } }>('GET', '/state')).exit.ip;
    expect(await rows(page)).toEqual([`Adresse visible = ${exitIp}`, 'Sortie = Serveur', expect.stringMatching(/^Données = ↓ .+ · ↑ .+$/), 'Latence = 214 ms']);
    // The verification loads on the connection's event.
    await page.getByText('Version 2.4.1 conforme au registre public').waitFor();

    await until('the menu rebuilt for the connection', async () => (await menuTexts(page))[0] === 'Protégé · France');
    expect((await callsOf(page, 'tray|set_menu')).length).toBeGreaterThan(rebuilds);
    // The address line keeps the latency of the last rebuild, if any was measured by then.
    const menu = await menuTexts(page);
    expect(menu[1] === exitIp || menu[1] === `${exitIp} · 214 ms`).toBe(true);
    expect(menu[2]).toBe('Se déconnecter');
    expect((await callsOf(page, 'tray|set_tooltip')).at(-1)?.args.tooltip).toBe('Tormel · Protégé · France');

    // The terms dialog: focus inside, round trip with Tab, Escape closes and gives focus back.
    const terms = page.getByRole('button', { name: 'conditions du partage' });
    await terms.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Conditions du partage' });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('dialog');
    expect(await page.locator('#app').getAttribute('inert')).toBe('');
    await page.keyboard.press('Shift+Tab');
    expect(await focusedText(page)).toBe('Fermer');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.classList.contains('dialog-body'))).toBe(true);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.classList.contains('dialog-body'))).toBe(true);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await page.locator('#app').getAttribute('inert')).toBeNull();
    expect(await focusedText(page)).toBe('conditions du partage');
    // Discarded with its screen, it gives the page back.
    await terms.click();
    await dialog.waitFor();
    await core.call('POST', '/disconnect');
    await dialog.waitFor({ state: 'detached' });
    expect(await page.locator('#app').getAttribute('inert')).toBeNull();
    await page.getByRole('button', { name: 'Se connecter — France' }).click();
    await screen(page, 'connected').waitFor();

    await checkAxe('connected');
    await photograph('connected');

    // The sharing switch by keyboard; then the tab bar.
    const toggle = page.getByRole('switch', { name: 'Partager ma connexion' });
    await toggle.focus();
    await page.keyboard.press('Space');
    await until('sharing on', async () => (await toggle.getAttribute('aria-checked')) === 'true');
    expect(await core.call('GET', '/relay')).toMatchObject({ enabled: true });
    await page.getByText(/^Actif · \d+ crédits gagnés$/).waitFor();
    await page.getByRole('button', { name: 'Vérifier' }).focus();
    await page.keyboard.press('Enter');
    await screen(page, 'verification').waitFor();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await screen(page, 'connected').waitFor();
    expect(await page.getByRole('button', { name: 'Connexion' }).getAttribute('aria-current')).toBe('page');
  });

  it('shows an exit switch, without a notification while the window has focus', async () => {
    await core.call('POST', '/dev/simulate', { kind: 'relay_switch' });
    await page.getByText('Relais changé').waitFor({ timeout: 15_000 });
    expect(await page.locator('.sub').textContent()).toBe('France · nouvelle adresse');
    expect(await rows(page)).toEqual([
      'Nouvelle adresse = 126.94.201.17',
      'Nouvelle sortie = Serveur',
      'Bascule = 0,4 s, sans perte',
      'Reçu = Nouveau reçu signé',
    ]);
    await page.getByRole('button', { name: 'Fermer' }).click();
    await page.getByText('Adresse visible').waitFor();
    expect(await page.getByText('Relais changé').count()).toBe(0);
    expect(await callsOf(page, 'notification|notify')).toEqual([]);
  });

  it('goes offline with its countdown, notifying once while unfocused, and comes back', async () => {
    await page.evaluate(() => (document.hasFocus = () => false));
    await core.call('POST', '/dev/simulate', { kind: 'offline' });
    await screen(page, 'offline').waitFor({ timeout: 20_000 });
    await until('the notification', async () => (await callsOf(page, 'notification|notify')).length);
    // The pages' network is cut so that the screen holds still while it is checked.
    const online = (on: boolean) => Promise.all([fr.context.setOffline(!on), en.context.setOffline(!on)]);
    await online(false);
    try {
      expect(await page.locator('h1').textContent()).toBe('Votre réseau ne répond plus.');
      expect(await page.locator('.retry-box').textContent()).toMatch(/^(Nouvelle tentative dans [1-3] s|Nouvelle tentative…)Essai 1$/);
      expect(await rows(page)).toEqual(['Réseau = Wi-Fi Maison · sans réponse', 'Connexion gardée = Paris, France', 'Coupure d’urgence = Active']);
      await checkAxe('offline');
      await photograph('offline');
    } finally {
      await online(true);
    }

    await screen(page, 'connected').waitFor({ timeout: 20_000 });
    expect((await callsOf(page, 'notification|notify')).map((c) => c.args)).toEqual([
      { title: 'Connexion coupée', body: 'Tormel se reconnecte à Paris. Internet reste bloqué en attendant.' },
    ]);
    await page.evaluate(() => delete (document as { hasFocus?: unknown }).hasFocus);
  });

  it('refuses a gateway that fails its check: the blocked screen, then another country', async () => {
    await core.call('POST', '/dev/simulate', { kind: 'verify_fail' });
    // From the tray: the picker, in the window brought to the front.
    await page.evaluate(() => (window as unknown as { __tormelFake: { clickMenu(t: string): void } }).__tormelFake.clickMenu('Tous les pays'));
    await screen(page, 'countries').waitFor();
    await until('the window shown', async () => (await fakeCalls(page)).some((c) => c.cmd === 'window|set_focus'));
    expect((await fakeCalls(page)).filter((c) => c.cmd.startsWith('window|')).map((c) => c.cmd)).toEqual([
      'window|show',
      'window|unminimize',
      'window|set_focus',
    ]);
    expect(await page.locator('.picker-title').textContent()).toBe('Changer de pays');
    await page.getByRole('button', { name: /^Allemagne/ }).click();
    await page.getByRole('button', { name: 'Se connecter — Allemagne' }).click();
    await screen(page, 'blocked').waitFor();
    expect(await page.locator('h1').textContent()).toBe('Cette passerelle n’a pas prouvé sa version.');
    expect(await page.locator('.body').textContent()).toContain('Internet reste coupé');
    expect(await rows(page)).toEqual([
      'Passerelle = Francfort · n° 07',
      'Empreinte reçue = 52ee 2662 … 9c38',
      'Registre = Aucune version correspondante',
      'Coupure d’urgence = Active : Internet coupé',
    ]);
    await until('the menu rebuilt', async () => (await menuTexts(page))[0] === 'Connexion bloquée');
    await checkAxe('blocked');
    await photograph('blocked');

    await page.getByRole('button', { name: 'Choisir un autre pays' }).click();
    await screen(page, 'countries').waitFor();
    expect(await page.locator('.picker-title').textContent()).toBe('Connexion directe');
    expect(await core.call('GET', '/state')).toMatchObject({ status: 'disconnected' });
    expect(await page.locator('.country-list h2').first().textContent()).toBe('Récents');
  });

  it('prepares an on-demand country step by step, and cancels', async () => {
    await page.getByRole('button', { name: /^Corée du Sud/ }).click();
    expect(await page.locator('.hint').textContent()).toBe('Un serveur va être créé pour vous dans ce pays : comptez 4 à 5 minutes.');
    await page.getByRole('button', { name: 'Se connecter — Corée du Sud' }).click();
    await screen(page, 'preparing').waitFor();
    expect(await page.locator('h1').textContent()).toBe('Séoul');
    expect(await page.locator('.status-line').textContent()).toContain('Préparation du serveur');
    expect(await page.locator('.prep-step-label').allTextContents()).toEqual([
      'Serveur réservé',
      'Démarrage',
      'Vérification de la version',
      'Chiffrement du tunnel',
    ]);
    await page.locator('.prep-step.step-done', { hasText: 'Serveur réservé' }).waitFor();
    expect(await page.locator('.prep-step').first().textContent()).toBe('Serveur réservé2 s');
    expect(await page.locator('.prep-step.step-active').textContent()).toContain('En cours');
    expect(await page.locator('.footer .note').textContent()).toMatch(/^Encore \d s environ$/);
    // The rings of the steps still to come are seen in both themes (3:1, as for any graphic).
    for (const colorScheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme });
      expect(await edgeContrast(page, '.prep-step.step-todo circle'), colorScheme).toBeGreaterThanOrEqual(3);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await checkAxe('preparing');
    await photograph('preparing');

    await page.getByRole('button', { name: 'Annuler' }).click();
    await screen(page, 'countries').waitFor();
    expect(await core.call('GET', '/state')).toMatchObject({ status: 'disconnected' });
  });

  it('offers nearby countries when a server cannot be prepared', async () => {
    await page.getByRole('button', { name: /^Pérou/ }).click();
    await page.getByRole('button', { name: 'Se connecter — Pérou' }).click();
    await screen(page, 'prepFailed').waitFor();
    expect(await page.locator('h1').textContent()).toBe('Lima');
    expect(await page.locator('.status-line').textContent()).toContain('Préparation échouée');
    expect(await page.locator('[data-screen="prepFailed"] .country-name').allTextContents()).toEqual(['Colombie', 'Chili', 'Brésil']);
    // The heading of the nearby countries starts where the text above it does, in both languages.
    for (const p of [page, english]) {
      await screen(p, 'prepFailed').locator('#nearby-title').waitFor();
      const left = (selector: string) => p.locator(`[data-screen="prepFailed"] ${selector}`).evaluate((e) => e.getBoundingClientRect().left);
      expect(await left('#nearby-title')).toBe(await left('.hero .body'));
    }
    await checkAxe('prepFailed');
    await photograph('prepFailed');

    await page.getByRole('button', { name: 'Tous les pays' }).click();
    await screen(page, 'countries').waitFor();
    expect(await core.call('GET', '/state')).toMatchObject({ status: 'disconnected' });
  });
});
