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

export async function runCoreLoop(signal: AbortSignal): Promise<void> {
  while (!signal.aborted) {
    try {
      await loadCore();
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

export function startCoreLoop(): void {
  if (loop) return;
  loop = new AbortController();
  void runCoreLoop(loop.signal);
}

export function stopCoreLoop(): void {
  loop?.abort();
  loop = null;
}

export function restartCoreLoop(): void {
  coreStore.coreDown = true;
  stopCoreLoop();
  startCoreLoop();
}
