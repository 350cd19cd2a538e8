// What the browser tests run against: the built page served on loopback, the real simulated core, and
// Debian's Chromium with the fake desktop host. Every process started here is ended, whatever happens.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(uiDir, '../../build/default');
export const coreBin = process.env.TORMEL_CORE_BIN ?? path.join(buildDir, 'core/cmd/tormel-core/tormel-core');
export const distDir = process.env.TORMEL_WEB_DIST ?? path.join(buildDir, 'desktop/ui/dist');
const fakeHostSource = readFileSync(path.join(uiDir, 'tests/bridge/fake-host.js'), 'utf8');
export const coreWatchSource = readFileSync(path.join(uiDir, 'tests/bridge/core-watch.js'), 'utf8');

const running = new Set<ChildProcess>();
function killAll(): void {
  for (const p of running) p.kill('SIGKILL');
}
process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'] as const) {
  process.once(signal, () => {
    killAll();
    process.kill(process.pid, signal);
  });
}

// Polls a condition until it holds or the time is up.
export async function until<T>(what: string, probe: () => T | Promise<T>, timeoutMs = 10_000): Promise<NonNullable<T>> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value as NonNullable<T>;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address() as { port: number };
  await new Promise((r) => server.close(r));
  return port;
}

export interface CoreInfo {
  base: string;
  token: string;
}

// The built core, simulated, in its own data folder; a restart keeps the folder and the port.
export class Core {
  private proc: ChildProcess | null = null;
  private log = '';
  token = '';

  private constructor(
    readonly home: string,
    readonly port: number,
    private readonly origin: string,
  ) {}

  static async start(origin: string): Promise<Core> {
    const home = mkdtempSync(path.join(tmpdir(), 'tormel-web-'));
    for (let attempt = 0; ; attempt++) {
      const core = new Core(home, await freePort(), origin);
      try {
        await core.launch();
        return core;
      } catch (err) {
        await core.stop();
        if (attempt === 2 || !core.log.includes('address already in use')) {
          rmSync(home, { recursive: true, force: true });
          throw err;
        }
      }
    }
  }

  get base(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  get info(): CoreInfo {
    return { base: this.base, token: this.token };
  }

  async launch(): Promise<void> {
    const proc = spawn(coreBin, [], {
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOME: this.home,
        TORMEL_MOCK: '1',
        TORMEL_HOME: this.home,
        TORMEL_LISTEN: `127.0.0.1:${this.port}`,
        TORMEL_ORIGINS: this.origin,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.proc = proc;
    running.add(proc);
    proc.stderr!.on('data', (d) => (this.log += d));
    proc.on('exit', () => running.delete(proc));
    await until(`the core on ${this.base}\n${this.log}`, async () => {
      if (proc.exitCode !== null) throw new Error(`the core ended: ${this.log}`);
      try {
        return (await fetch(`${this.base}/health`)).ok;
      } catch {
        return false;
      }
    });
    this.token = readFileSync(path.join(this.home, 'api-token'), 'utf8').trim();
  }

  async stop(): Promise<void> {
    const proc = this.proc;
    this.proc = null;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    const ended = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
    await ended;
    clearTimeout(timer);
  }

  async restart(): Promise<void> {
    await this.stop();
    await this.launch();
  }

  async dispose(): Promise<void> {
    await this.stop();
    rmSync(this.home, { recursive: true, force: true });
  }

  // One API call with the current token; the decoded answer, or null for an empty one.
  async call<T = unknown>(method: string, route: string, body?: unknown): Promise<T> {
    const res = await fetch(this.base + route, {
      method,
      headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${await res.text()}`);
    const text = await res.text();
    return (text ? JSON.parse(text) : null) as T;
  }
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// The page's own policy, with the test core's loopback port allowed instead of the fixed one.
const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' http://127.0.0.1:*";

export interface Site {
  origin: string;
  close(): Promise<void>;
}

// Serves the built files; unknown paths get the page, as in the desktop program.
export async function serveDist(): Promise<Site> {
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    let file = path.normalize(path.join(distDir, decodeURIComponent(url.pathname)));
    if (!file.startsWith(distDir + path.sep) || !TYPES[path.extname(file)]) file = path.join(distDir, 'index.html');
    let body: Buffer;
    try {
      body = readFileSync(file);
    } catch {
      file = path.join(distDir, 'index.html');
      body = readFileSync(file);
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)], 'Content-Security-Policy': POLICY });
    res.end(body);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address() as { port: number };
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}

// Flags that keep Chromium quiet on a closed network; as root it runs only without its sandbox.
export function launchBrowser(): Promise<Browser> {
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: '/usr/bin/chromium', args });
}

// What a test file runs against: Chromium, the built page's server and a simulated core whose user
// is signed in. close() ends what was started, also after a failed start.
export interface Stage {
  browser: Browser;
  site: Site;
  core: Core;
  close(): Promise<void>;
}

export async function openStage(email: string): Promise<Stage> {
  const started: Partial<Stage> = {};
  const close = async () => {
    await started.core?.dispose();
    await started.browser?.close();
    await started.site?.close();
  };
  try {
    [started.browser, started.site] = await Promise.all([launchBrowser(), serveDist()]);
    started.core = await Core.start(started.site.origin);
    await started.core.call('POST', '/login/verify', { email, code: '123456' });
  } catch (err) {
    await close();
    throw err;
  }
  return { ...(started as Stage), close };
}

export interface FakeHost {
  coreInfo?: CoreInfo | { error: string };
  answers?: Record<string, unknown>;
}

// One browser profile and page, loaded again for each test: a new page costs seconds here.
export class Session {
  // Uncaught page errors and console errors since the last load: a test ends with none.
  errors: string[] = [];

  private constructor(
    readonly context: BrowserContext,
    readonly page: Page,
    private readonly site: Site,
  ) {
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('console', (m) => {
      // A stopped core makes the browser itself log refused requests; the page logs nothing of its own.
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) this.errors.push(m.text());
    });
  }

  static async open(browser: Browser, site: Site, options: { locale?: string; initScript?: string } = {}): Promise<Session> {
    const context = await browser.newContext({ locale: options.locale ?? 'fr-FR', viewport: { width: 440, height: 760 } });
    await context.addInitScript({ content: fakeHostSource });
    if (options.initScript) await context.addInitScript({ content: options.initScript });
    return new Session(context, await context.newPage(), site);
  }

  // The page anew, with an empty local storage, inside the fake desktop host unless host is null.
  // With fakeClock the page's timers run on a clock that the test moves (page.clock); core is the
  // set-up of the core watcher (tests/bridge/core-watch.js) when the session has it.
  async load(host: FakeHost | null, options: { fakeClock?: boolean; core?: unknown } = {}): Promise<Page> {
    if (this.page.url().startsWith(this.site.origin)) await this.page.evaluate(() => localStorage.clear());
    this.errors = [];
    if (options.fakeClock) await this.page.clock.install();
    const core = options.core === undefined ? '' : `&core=${encodeURIComponent(JSON.stringify(options.core))}`;
    await this.page.goto(`${this.site.origin}/?fake=${encodeURIComponent(JSON.stringify(host))}${core}`);
    return this.page;
  }

  close(): Promise<void> {
    return this.context.close();
  }
}

export function screen(page: Page, name: string) {
  return page.locator(`[data-screen="${name}"]`);
}

export function fakeCalls(page: Page): Promise<{ cmd: string; args: Record<string, unknown> }[]> {
  return page.evaluate(() => (window as unknown as { __tormelFake: { calls: never[] } }).__tormelFake.calls);
}

export function setCoreInfo(page: Page, info: CoreInfo | { error: string }): Promise<void> {
  return page.evaluate((i) => (window as unknown as { __tormelFake: { setCoreInfo(x: unknown): void } }).__tormelFake.setCoreInfo(i), info);
}
