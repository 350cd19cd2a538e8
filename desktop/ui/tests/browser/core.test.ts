// The page and a core that is missing, stopped, restarted or outdated.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { Core, fakeCalls, launchBrowser, screen, serveDist, Session, setCoreInfo, type FakeHost, type Site } from './harness';
import { outsideWindow, unevenButtons } from './review';

let browser: Browser;
let site: Site;
let core: Core | null = null;
let session: Session;

beforeAll(async () => {
  [browser, site] = await Promise.all([launchBrowser(), serveDist()]);
  session = await Session.open(browser, site);
});
afterAll(async () => {
  await browser?.close();
  await site?.close();
});
afterEach(async () => {
  await core?.dispose();
  core = null;
  expect(session.errors).toEqual([]);
});

function open(host: FakeHost | null): Promise<Page> {
  return session.load(host);
}

const coreInfoCalls = async (page: Page) => (await fakeCalls(page)).filter((c) => c.cmd === 'core_info').length;

describe('core connection', () => {
  it('outside the desktop program shows the core-down panel without install buttons', async () => {
    const page = await open(null);
    await screen(page, 'coreDown').waitFor();
    expect(await page.locator('html').getAttribute('data-platform')).toBe('web');
    expect(await page.locator('.web-dots').count()).toBe(1);
    expect(await page.locator('.status-line').textContent()).toContain('Le service Tormel ne répond pas.');
    expect(await page.getByRole('button').allTextContents()).toEqual(['Réessayer']);
    await page.getByRole('button', { name: 'Réessayer' }).click();
    await screen(page, 'coreDown').waitFor();
  });

  it('offers to install a carried core that is not installed, and says why an install failed', async () => {
    const page = await open({ answers: { service_status: { bundled: true, installed: false, appVersion: '1.0.0' }, install_service: { error: 'service_cancelled' } } });
    await page.getByRole('heading', { name: 'Installer le service Tormel' }).waitFor();
    await page.getByRole('button', { name: 'Installer' }).click();
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toBe('L’installation a été annulée.');
    expect((await fakeCalls(page)).map((c) => c.cmd)).toContain('install_service');
    expect(await page.locator('html').getAttribute('data-platform')).toBe('other');
  });

  it('keeps both buttons of the core-down panel inside the window and level when the core came with the bundle', async () => {
    const page = await open({ answers: { service_status: { bundled: true, installed: true, appVersion: '1.0.0' } } });
    await screen(page, 'coreDown').getByRole('button', { name: 'Réinstaller le service' }).waitFor();
    expect(await page.getByRole('button').allTextContents()).toEqual(['Réessayer', 'Réinstaller le service']);
    expect([...(await outsideWindow(page)), ...(await unevenButtons(page))]).toEqual([]);
  });

  it('shows the core-down panel while no core runs, and recovers when it starts', async () => {
    const page = await open({});
    await screen(page, 'coreDown').waitFor();
    expect(await page.getByRole('heading').textContent()).toBe('Impossible de joindre le service Tormel.');

    core = await Core.start(site.origin);
    await setCoreInfo(page, core.info);
    await screen(page, 'welcome').waitFor({ timeout: 5000 });
  });

  it('follows a core restarted with a new token without reloading', async () => {
    core = await Core.start(site.origin);
    await core.call('POST', '/login/verify', { email: 'di@example.org', code: '123456' });
    const page = await open({ coreInfo: core.info });
    await screen(page, 'countries').waitFor();
    await page.evaluate(() => ((window as unknown as { marker: number }).marker = 1));
    const oldToken = core.token;

    // As with the real token file: no address while the core is away, the new one once it runs.
    await setCoreInfo(page, { error: 'core_not_running' });
    await core.restart();
    expect(core.token).not.toBe(oldToken);
    // After its 401 the page asks for the address again and follows the new core's event stream.
    const token = core.token;
    const stream = page.waitForRequest((r) => r.url().endsWith('/events') && r.headers().authorization === `Bearer ${token}`, { timeout: 15_000 });
    await setCoreInfo(page, core.info);
    await stream;
    await core.call('POST', '/logout');
    await screen(page, 'welcome').waitFor();
    expect(await page.evaluate(() => (window as unknown as { marker?: number }).marker)).toBe(1);
    expect(await coreInfoCalls(page)).toBeGreaterThanOrEqual(2);
  });

  // [language, the update's button, its title, the button that puts it off]
  it.each([
    ['fr', 'Mettre à jour', 'Mise à jour du service', 'Plus tard'],
    ['en', 'Update', 'Service update', 'Later'],
  ])('offers an update when the installed core is older, until "later" (%s)', async (language, update, title, later) => {
    core = await Core.start(site.origin);
    await core.call('PUT', '/settings', { language });
    const page = await open({ coreInfo: core.info, answers: { service_status: { bundled: true, installed: true, appVersion: '1.1.0' } } });
    await page.getByRole('button', { name: update }).waitFor();
    expect(await page.getByRole('heading').textContent()).toBe(title);
    expect([...(await outsideWindow(page)), ...(await unevenButtons(page))]).toEqual([]);
    await page.getByRole('button', { name: later }).click();
    await screen(page, 'welcome').waitFor();
  });

  it('draws the theme the settings ask for whatever the system prefers, and the platform\'s shapes', async () => {
    core = await Core.start(site.origin);
    await core.call('PUT', '/settings', { theme: 'light' });
    await session.page.emulateMedia({ colorScheme: 'dark' });
    try {
      const page = await open({ coreInfo: core.info });
      await screen(page, 'welcome').waitFor();
      // Colours as drawn (each token's colour, then the native text colour of the scheme in use), and
      // the other tokens as written.
      const tokens = () =>
        page.evaluate(() => {
          const probe = document.body.appendChild(document.createElement('i'));
          const drawn = (colour: string) => {
            probe.style.color = colour;
            return getComputedStyle(probe).color;
          };
          const style = getComputedStyle(document.documentElement);
          const found = [
            ...['var(--bg)', 'var(--protect)', 'var(--knob-shadow)', 'CanvasText'].map(drawn),
            ...['--r-group', '--btn-h', '--fw-strong'].map((p) => style.getPropertyValue(p).trim()),
          ];
          probe.remove();
          return found;
        });
      const light = ['rgb(255, 255, 255)', 'rgb(31, 107, 69)', 'rgba(26, 26, 25, 0.3)', 'rgb(0, 0, 0)', '12px', '44px', '500'];
      const dark = ['rgb(20, 20, 19)', 'rgb(111, 203, 150)', 'rgba(0, 0, 0, 0.5)', 'rgb(255, 255, 255)', '12px', '44px', '500'];
      expect(await page.locator('html').getAttribute('data-theme')).toBe('light');
      expect(await tokens()).toEqual(light);

      await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
      expect(await tokens()).toEqual(dark);
      await session.page.emulateMedia({ colorScheme: 'light' });
      expect(await tokens()).toEqual(light);
      await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
      expect(await tokens()).toEqual(dark);

      await page.evaluate(() => document.documentElement.setAttribute('data-platform', 'win'));
      expect(await tokens()).toEqual([...dark.slice(0, 4), '8px', '40px', '600']);
    } finally {
      await session.page.emulateMedia({ colorScheme: null });
    }
  });
});
