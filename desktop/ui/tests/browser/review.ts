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

// Lines that break where a reader trips: a button's label on two lines, or the punctuation after a
// link pushed alone onto the next line. Describes each one found on the page as it is now.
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

// The contrast ratio between a ring's colour (an element's border, or an SVG circle's stroke) and the
// colour of the ground it is drawn on.
export function ringContrast(page: Page, selector: string): Promise<number> {
  return page.locator(selector).first().evaluate((ring) => {
    const rgb = (css: string) => css.match(/[\d.]+/g)!.slice(0, 3).map(Number);
    const luminance = (css: string) => {
      const [r, g, b] = rgb(css).map((v) => {
        const c = v / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const style = getComputedStyle(ring);
    const colour = ring instanceof SVGElement ? style.stroke : style.borderTopColor;
    let ground = 'rgb(255, 255, 255)';
    for (let el: Element | null = ring; el; el = el.parentElement) {
      const bg = getComputedStyle(el).backgroundColor;
      if (bg && !/rgba\(.*, 0\)$|transparent/.test(bg)) {
        ground = bg;
        break;
      }
    }
    const [hi, lo] = [luminance(colour), luminance(ground)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  });
}
