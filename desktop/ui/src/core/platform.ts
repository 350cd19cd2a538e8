// What the page runs in, and opening addresses outside it.
import { isDesktopApp, opener } from '../bridge';

export type Platform = 'mac' | 'win' | 'other' | 'web';

export function detectPlatform(): Platform {
  if (!isDesktopApp()) return 'web';
  const ua = typeof navigator === 'undefined' ? '' : navigator.userAgent;
  if (/mac/i.test(ua)) return 'mac';
  if (/windows/i.test(ua)) return 'win';
  return 'other';
}

export function isWebUrl(text: string): boolean {
  try {
    const { protocol } = new URL(text);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

export async function openExternalUrl(url: string): Promise<void> {
  if (!isWebUrl(url)) throw new Error('invalid_url');
  if (isDesktopApp()) await opener.openUrl(url);
  else window.open(url, '_blank', 'noopener');
}
