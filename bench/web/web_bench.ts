// The web interface's figures: the size of the built main script against its budget, and the time
// from a core "state" event reaching the page to the changed screen, in Debian's Chromium against the
// real simulated core. Run with `cmake --build --preset default --target bench_web`.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { Core, distDir, launchBrowser, screen, serveDist, Session } from '../../desktop/ui/tests/browser/harness';

const MAIN_SCRIPT_GOAL = { plain: 261_340, brotli: 83_460 };
const LATENCY_GOAL_MS = 50;
const WARMUP = 3;
const ROUNDS = 30;

const n = (v: number) => v.toLocaleString('en-US');
const pct = (v: number, goal: number) => `${Math.round((100 * v) / goal)} %`;

function brotli(data: Buffer): number {
  return brotliCompressSync(data, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
    },
  }).length;
}

function sizes(): void {
  const assets = readdirSync(path.join(distDir, 'assets')).map((f) => `assets/${f}`);
  const html = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  const main = /src="\/(assets\/[^"]+\.js)"/.exec(html)?.[1];
  console.log(`built files (${distDir}):`);
  for (const f of ['index.html', 'favicon.svg', ...assets]) {
    const data = readFileSync(path.join(distDir, f));
    console.log(`  ${f.padEnd(32)} ${n(data.length).padStart(9)} bytes, Brotli ${n(brotli(data)).padStart(7)}`);
  }
  if (!main) throw new Error('index.html loads no script');
  const data = readFileSync(path.join(distDir, main));
  const b = brotli(data);
  console.log(
    `main script: ${n(data.length)} bytes (${pct(data.length, MAIN_SCRIPT_GOAL.plain)} of the goal ${n(MAIN_SCRIPT_GOAL.plain)}), ` +
      `Brotli ${n(b)} bytes (${pct(b, MAIN_SCRIPT_GOAL.brotli)} of the goal ${n(MAIN_SCRIPT_GOAL.brotli)})`,
  );
}

// Marks, in the page's clock, each decoded chunk that holds a "state" record and each change of screen.
const PROBE = `
window.__stateAt = [];
window.__screens = [];
const decode = TextDecoder.prototype.decode;
TextDecoder.prototype.decode = function (...args) {
  const text = decode.apply(this, args);
  if (text.includes('event: state')) window.__stateAt.push(performance.now());
  return text;
};
document.addEventListener('DOMContentLoaded', () => {
  let last = null;
  new MutationObserver(() => {
    const name = document.querySelector('[data-screen]')?.getAttribute('data-screen') ?? null;
    if (name === last) return;
    last = name;
    const entry = { name, dom: performance.now(), frame: 0 };
    window.__screens.push(entry);
    requestAnimationFrame(() => (entry.frame = performance.now()));
  }).observe(document.body, { subtree: true, childList: true, attributes: true });
});`;

interface Sample {
  dom: number;
  frame: number;
  api: number;
}

function summary(label: string, values: number[]): string {
  const s = [...values].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(q * s.length))].toFixed(1);
  return `${label}: median ${at(0.5)} ms, p90 ${at(0.9)} ms, max ${s[s.length - 1].toFixed(1)} ms`;
}

async function latency(): Promise<void> {
  const [browser, site] = await Promise.all([launchBrowser(), serveDist()]);
  const core = await Core.start(site.origin);
  try {
    const session = await Session.open(browser, site, { initScript: PROBE });
    const page = await session.load({ coreInfo: core.info });
    await screen(page, 'welcome').waitFor();
    const samples: Sample[] = [];
    for (let round = 0; round < WARMUP + ROUNDS; round++) {
      const signIn = round % 2 === 0;
      const target = signIn ? 'countries' : 'welcome';
      await page.evaluate(() => {
        const w = window as unknown as { __stateAt: number[]; __screens: unknown[] };
        w.__stateAt = [];
        w.__screens = [];
      });
      const sent = performance.timeOrigin + performance.now();
      if (signIn) await core.call('POST', '/login/verify', { email: 'bench@example.org', code: '123456' });
      else await core.call('POST', '/logout');
      await screen(page, target).waitFor();
      await page.waitForFunction(() => (window as unknown as { __screens: { frame: number }[] }).__screens.every((s) => s.frame > 0));
      const got = await page.evaluate((name) => {
        const w = window as unknown as { __stateAt: number[]; __screens: { name: string; dom: number; frame: number }[] };
        const shown = w.__screens.find((s) => s.name === name)!;
        const event = Math.max(...w.__stateAt.filter((t) => t <= shown.dom));
        return { dom: shown.dom - event, frame: shown.frame - event, shownAt: performance.timeOrigin + shown.dom };
      }, target);
      if (round >= WARMUP) samples.push({ dom: got.dom, frame: got.frame, api: got.shownAt - sent });
    }
    console.log(`${ROUNDS} screen changes (sign-in and sign-out through the core's API), goal under ${LATENCY_GOAL_MS} ms:`);
    console.log(`  ${summary('state event decoded → screen changed in the page', samples.map((s) => s.dom))}`);
    console.log(`  ${summary('state event decoded → next frame', samples.map((s) => s.frame))}`);
    console.log(`  ${summary('API call sent → screen changed (core included)', samples.map((s) => s.api))}`);
    await session.close();
  } finally {
    await core.dispose();
    await browser.close();
    await site.close();
  }
}

sizes();
await latency();
