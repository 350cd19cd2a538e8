// The page's one way out: the core's local HTTP API and event stream, and the desktop program's commands.
import { dialog, invoke, isDesktopApp } from '../bridge';
import catalogue from '../i18n/fr';
import { EventStreamParser, type EventHandler } from './events';

export class CoreCallError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
  ) {
    super(code);
    this.name = 'CoreCallError';
  }
}

export interface CoreInfo {
  base: string;
  token: string;
}

// Runs a desktop command; a refusal rejects with the command's error string.
export function invokeCommand<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(command, args);
}

export async function getCoreInfo(): Promise<CoreInfo> {
  if (!isDesktopApp()) throw new CoreCallError(0, 'core_not_running');
  let info: unknown;
  try {
    info = await invokeCommand('core_info');
  } catch {
    throw new CoreCallError(0, 'core_not_running');
  }
  const { base, token } = (info ?? {}) as Partial<CoreInfo>;
  if (typeof base !== 'string' || typeof token !== 'string' || !base || !token) {
    throw new CoreCallError(0, 'core_not_running');
  }
  return { base, token };
}

let cachedInfo: CoreInfo | null = null;
let asking: Promise<CoreInfo> | null = null;

// The core's address, asked once and again only on request (after a 401); a failed refresh keeps the
// old one. Callers that need it at the same moment share one question to the host.
export function coreInfo(refresh = false): Promise<CoreInfo> {
  if (cachedInfo && !refresh) return Promise.resolve(cachedInfo);
  asking ??= getCoreInfo()
    .then((info) => (cachedInfo = info))
    .finally(() => (asking = null));
  return asking;
}

// For tests: the page forgets the core's address.
export function forgetCoreInfo(): void {
  cachedInfo = null;
  asking = null;
}

export interface RequestOptions {
  // A 401 asks the host for the core's address again and repeats the call once.
  retry?: boolean;
  // Aborted when no one needs the answer any more: the call is abandoned, never repeated, and fails
  // with the abort's own error.
  signal?: AbortSignal;
}

export async function apiRequest<T = unknown>(method: string, path: string, body?: unknown, options: RequestOptions = {}): Promise<T> {
  const { retry = true, signal } = options;
  const info = await coreInfo();
  signal?.throwIfAborted();
  const headers: Record<string, string> = { Authorization: `Bearer ${info.token}` };
  const init: RequestInit = { method, headers, cache: 'no-store', signal };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res: Response;
  try {
    res = await fetch(info.base + path, init);
  } catch (err) {
    if (signal?.aborted) throw err;
    throw new CoreCallError(0, 'core_not_running');
  }
  signal?.throwIfAborted();
  if (res.status === 401 && retry) {
    await coreInfo(true);
    return apiRequest<T>(method, path, body, { retry: false, signal });
  }
  if (!res.ok) {
    let code = 'error';
    try {
      const answer: unknown = await res.json();
      const error = (answer as { error?: unknown } | null)?.error;
      if (typeof error === 'string' && error) code = error;
    } catch {
      // no readable body: the generic code
    }
    throw new CoreCallError(res.status, code);
  }
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

// Follows GET /events until the stream ends; each record goes to the handler.
export async function readEvents(handler: EventHandler, signal: AbortSignal): Promise<void> {
  const info = await coreInfo();
  let res: Response;
  try {
    res = await fetch(`${info.base}/events`, {
      headers: { Authorization: `Bearer ${info.token}` },
      cache: 'no-store',
      signal,
    });
  } catch (err) {
    if (signal.aborted) throw err;
    throw new CoreCallError(0, 'core_not_running');
  }
  if (res.status === 401) {
    try {
      await coreInfo(true);
    } catch {
      throw new CoreCallError(0, 'core_not_running');
    }
  }
  if (!res.ok || !res.body) throw new CoreCallError(res.status, 'stream_failed');

  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const parser = new EventStreamParser(handler);
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parser.push(decoder.decode(value, { stream: true }));
  }
  parser.push(decoder.decode());
}

// The core's codes that have a message of their own in the catalogue.
const KNOWN_ERRORS = new Set(Object.keys(catalogue.errors).filter((code) => code !== 'generic'));

// The message key for an error: its own for the core's known codes, the generic one otherwise.
export function errorKey(err: unknown): string {
  return err instanceof CoreCallError && KNOWN_ERRORS.has(err.code) ? `errors.${err.code}` : 'errors.generic';
}

const SERVICE_ERRORS = new Set(['service_cancelled', 'service_failed', 'service_unavailable']);

// The code of a failed install or uninstall: the command's own refusal, or "service_failed".
export function serviceErrorCode(err: unknown): string {
  return typeof err === 'string' && SERVICE_ERRORS.has(err) ? err : 'service_failed';
}

// The chosen path, null when cancelled; outside the desktop program nothing (the core's default folder).
export async function saveDialog(defaultName: string, filterName: string): Promise<string | null | undefined> {
  if (!isDesktopApp()) return undefined;
  return dialog.save({ defaultPath: defaultName, filters: [{ name: filterName, extensions: ['json'] }] });
}

export function isAppleMobile(): boolean {
  return typeof navigator !== 'undefined' && /iphone|ipad|ipod/i.test(navigator.userAgent);
}
