// The connection loop: load the core's whole state, follow its event stream, and when the core stops
// answering mark it down and try again every 2 s.
import { CoreCallError, readEvents, apiRequest } from './client';
import { applyEvent, checkServiceVersion, coreStore, loadSettings, loadSignedIn, refreshService } from './state';
import type { State } from './types';

export const RETRY_PAUSE_MS = 2000;

export async function loadCore(): Promise<void> {
  const [state] = await Promise.all([apiRequest<State>('GET', '/state'), loadSettings()]);
  coreStore.state = state;
  coreStore.coreDown = false;
  coreStore.ready = true;
  void checkServiceVersion();
  if (state.status !== 'signedOut') await loadSignedIn();
}

function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done);
  });
}

// attempted is told each time an attempt to load the core has ended, whether it reached the core or not.
export async function runCoreLoop(signal: AbortSignal, attempted: () => void = () => {}): Promise<void> {
  while (!signal.aborted) {
    try {
      try {
        await loadCore();
      } finally {
        attempted();
      }
      await readEvents(applyEvent, signal);
    } catch (err) {
      if (signal.aborted) return;
      if (err instanceof CoreCallError && err.code !== 'core_not_running' && err.code !== 'stream_failed') {
        console.error(err);
      }
    }
    if (signal.aborted) return;
    coreStore.coreDown = true;
    void refreshService();
    await pause(RETRY_PAUSE_MS, signal);
  }
}

let loop: AbortController | null = null;

// Settles once the loop's first attempt to load the core has ended (at once when a loop already runs),
// so that a control that starts it stays busy until then.
export function startCoreLoop(): Promise<void> {
  if (loop) return Promise.resolve();
  loop = new AbortController();
  const signal = loop.signal;
  return new Promise((firstAttempt) => void runCoreLoop(signal, firstAttempt));
}

export function stopCoreLoop(): void {
  loop?.abort();
  loop = null;
}

export function restartCoreLoop(): Promise<void> {
  coreStore.coreDown = true;
  stopCoreLoop();
  return startCoreLoop();
}
