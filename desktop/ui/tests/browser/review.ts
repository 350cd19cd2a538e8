// Checks made on whole screens: axe-core's accessibility rules, and screenshots kept for review.
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { distDir } from './harness';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Next to the built page, in the build folder.
export const screenshotDir = path.join(path.dirname(distDir), 'screenshots');

export interface Violation {
  id: string;
  impact: string;
  nodes: string[];
}

// The serious and critical violations of axe-core's rules on the page as it is now.
export async function seriousViolations(page: Page): Promise<Violation[]> {
  // Evaluated through the browser's debugging channel, which the page's script policy does not cover.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(context: Document, options: object): Promise<{ violations: { id: string; impact?: string; nodes: { target: unknown[] }[] }[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ id: v.id, impact: v.impact ?? '', nodes: v.nodes.map((n) => n.target.join(' ')) }));
  });
}

export async function keepScreenshot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), animations: 'disabled' });
}

// Lines that break where a reader trips: a button's label or a part of a country's line on two lines,
// or the punctuation after a link pushed alone onto the next line. Describes each one found on the page
// as it is now.
export function brokenLines(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const lineTops = (el: Element) => {
      const tops: number[] = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent?.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) if (r.width > 0 && !tops.some((t) => Math.abs(t - r.top) < 3)) tops.push(r.top);
      }
      return tops;
    };
    const found: string[] = [];
    for (const button of document.querySelectorAll<HTMLElement>('.btn, button.link')) {
      if (button.getClientRects().length && lineTops(button).length > 1) found.push(`on two lines: ${button.textContent!.trim()}`);
    }
    // Each part of a country's line ("Proxy uniquement") whole, and inside the row's text.
    for (const part of document.querySelectorAll<HTMLElement>('.country-line > span')) {
      const text = part.closest('.country-text')!.getBoundingClientRect();
      if (lineTops(part).length > 1) found.push(`on two lines: ${part.textContent!.trim()}`);
      else if (part.getBoundingClientRect().right > text.right + 0.5) found.push(`past its row: ${part.textContent!.trim()}`);
    }
    for (const link of document.querySelectorAll<HTMLElement>('button.link')) {
      let after = link.nextSibling;
      while (after?.nodeType === Node.TEXT_NODE && !after.textContent) after = after.nextSibling;
      if (!link.getClientRects().length || after?.nodeType !== Node.TEXT_NODE || !/^[.,;:!?…)]/.test(after.textContent!)) continue;
      const range = document.createRange();
      range.setStart(after, 0);
      range.setEnd(after, 1);
      const mark = range.getClientRects()[0];
      const end = [...link.getClientRects()].at(-1)!;
      if (mark && Math.abs(mark.top - end.top) > 2) found.push(`alone on its line: "${after.textContent!.trim()}" after ${link.textContent!.trim()}`);
    }
    return found;
  });
}

// What reaches past the window's sides: a button partly outside it, or a column that scrolls sideways.
// Describes each one found on the page as it is now.
export function outsideWindow(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found: string[] = [];
    for (const button of document.querySelectorAll('button')) {
      if ([...button.getClientRects()].some((r) => r.width && (r.left < 0 || r.right > innerWidth))) {
        found.push(`outside the window: ${button.textContent!.trim()}`);
      }
    }
    for (const el of document.querySelectorAll('body *')) {
      if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) continue;
      const overflow = getComputedStyle(el).overflowX;
      if ((overflow === 'auto' || overflow === 'scroll') && el.scrollWidth > el.clientWidth) {
        found.push(`scrolls sideways: ${el.getAttribute('data-screen') ?? el.className}`);
      }
    }
    return found;
  });
}

// Buttons on one visual line (their heights overlap) whose middles lie more than a pixel apart, so that
// their labels do not line up. Describes each such pair on the page as it is now.
export function unevenButtons(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    // The part of a button's height left in sight by the boxes that clip it; none behind a dialog.
    const inSight = (el: HTMLElement) => {
      let { top, bottom } = el.getBoundingClientRect();
      for (let up = el.parentElement; up; up = up.parentElement) {
        if (getComputedStyle(up).overflowY === 'visible') continue;
        const clip = up.getBoundingClientRect();
        top = Math.max(top, clip.top);
        bottom = Math.min(bottom, clip.bottom);
      }
      return { top, bottom };
    };
    const shown = [...document.querySelectorAll<HTMLElement>('button:not(.link)')]
      .filter((el) => el.getClientRects().length && !el.closest('[inert]'))
      .map((el) => ({ label: el.textContent!.trim(), box: el.getBoundingClientRect(), seen: inSight(el) }))
      .filter(({ seen }) => seen.bottom > seen.top);
    const found: string[] = [];
    shown.forEach((a, i) => {
      for (const b of shown.slice(i + 1)) {
        if (a.seen.top >= b.seen.bottom || b.seen.top >= a.seen.bottom) continue;
        const middles = [a, b].map(({ box }) => box.top + box.height / 2);
        if (Math.abs(middles[0] - middles[1]) > 1) found.push(`not level: ${a.label} (${middles[0]}) beside ${b.label} (${middles[1]})`);
      }
    });
    return found;
  });
}

// The focus ring of the element focused from the keyboard: it must lie inside the box that holds the
// element (a dialog's panel), and at least 4 px from every line of text wholly in sight; a line cut by
// a scrolling edge is left out. Describes what is wrong with it; nothing when no ring shows.
export function crampedRing(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!(el instanceof HTMLElement) || !el.matches(':focus-visible')) return [];
    const style = getComputedStyle(el);
    if (style.outlineStyle === 'none') return [];
    type Box = { left: number; top: number; right: number; bottom: number };
    const grow = (r: Box, by: number): Box => ({ left: r.left - by, top: r.top - by, right: r.right + by, bottom: r.bottom + by });
    const within = (r: Box, b: Box) => r.left >= b.left && r.top >= b.top && r.right <= b.right && r.bottom <= b.bottom;
    const meets = (r: Box, b: Box) => r.left < b.right && b.left < r.right && r.top < b.bottom && b.top < r.bottom;
    const box = el.getBoundingClientRect();
    const offset = parseFloat(style.outlineOffset);
    const inner = grow(box, offset);
    const outer = grow(box, offset + parseFloat(style.outlineWidth));
    const found: string[] = [];

    const holder = el.parentElement!;
    const held = holder.getBoundingClientRect();
    const left = held.left + holder.clientLeft;
    const top = held.top + holder.clientTop;
    const room = { left, top, right: left + holder.clientWidth, bottom: top + holder.clientHeight };
    if (!within(outer, room)) found.push(`ring past its panel: ${JSON.stringify(outer)} outside ${JSON.stringify(room)}`);

    const gap = 4;
    const near = grow(outer, gap);
    const clear = grow(inner, -gap);
    const inSight = (node: Node, r: DOMRect) => {
      for (let up = node.parentElement; up; up = up.parentElement) {
        if (getComputedStyle(up).overflowY !== 'visible' && !within(r, up.getBoundingClientRect())) return false;
      }
      return true;
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent?.trim() || node.parentElement?.closest('[inert]')) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        if (!r.width || !inSight(node, r) || !meets(r, near) || within(r, clear)) continue;
        found.push(`ring within ${gap} px of: ${node.textContent.trim().slice(0, 30)}`);
        break;
      }
    }
    return found;
  });
}

// The contrast ratio between the colour an element draws its edge in (an SVG shape's stroke, its
// border, or else its background) and the ground it is drawn on: what lies behind it, translucent
// layers such as a dimming backdrop laid over the first opaque one.
export function edgeContrast(page: Page, selector: string): Promise<number> {
  return page.locator(selector).first().evaluate((el) => {
    const rgba = (css: string) => {
      const [r = 0, g = 0, b = 0, a = 1] = (css.match(/[\d.]+/g) ?? []).map(Number);
      return { rgb: [r, g, b], a: css === 'transparent' ? 0 : a };
    };
    const luminance = (rgb: number[]) => {
      const [r, g, b] = rgb.map((v) => {
        const c = v / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const style = getComputedStyle(el);
    const edge =
      el instanceof SVGElement ? style.stroke : parseFloat(style.borderTopWidth) > 0 ? style.borderTopColor : style.backgroundColor;
    const layers: { rgb: number[]; a: number }[] = [];
    for (let up = el.parentElement; up; up = up.parentElement) {
      const layer = rgba(getComputedStyle(up).backgroundColor);
      if (!layer.a) continue;
      layers.push(layer);
      if (layer.a === 1) break;
    }
    let ground = [255, 255, 255];
    for (const { rgb, a } of layers.reverse()) ground = ground.map((v, i) => rgb[i] * a + v * (1 - a));
    const [hi, lo] = [luminance(rgba(edge).rgb), luminance(ground)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  });
}
