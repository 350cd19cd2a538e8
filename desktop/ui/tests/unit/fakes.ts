// Stand-ins for the browser around the page: the desktop host, fetch and local storage.
import { vi } from 'vitest';

export type HostAnswer = (args: Record<string, unknown>) => unknown;

// The desktop host: each command answers from the table; a thrown value becomes a refusal.
export function installHost(answers: Record<string, HostAnswer>): { calls: string[] } {
  const calls: string[] = [];
  const postMessage = async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => {
    calls.push(cmd);
    const answer = answers[cmd];
    if (!answer) throw new Error(`unknown command ${cmd}`);
    try {
      return answer(args);
    } catch (err) {
      throw new Error(String(err));
    }
  };
  vi.stubGlobal('window', { webkit: { messageHandlers: { tormel: { postMessage } } } });
  return { calls };
}

export interface Call {
  method: string;
  url: string;
  auth: string | null;
  body: unknown;
}

export type Route = (call: Call) => Response | Promise<Response>;

export function json(status: number, body?: unknown): Response {
  return body === undefined ? new Response(null, { status }) : new Response(JSON.stringify(body), { status });
}

// fetch answering by "METHOD /path" from the routes; anything else is refused like a stopped core.
export function installFetch(routes: Record<string, Route>): Call[] {
  const calls: Call[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const headers = new Headers(init.headers);
    const call: Call = {
      method: init.method ?? 'GET',
      url,
      auth: headers.get('Authorization'),
      body: typeof init.body === 'string' ? JSON.parse(init.body) : undefined,
    };
    calls.push(call);
    const route = routes[`${call.method} ${new URL(url).pathname}`];
    if (!route) throw new TypeError('Failed to fetch');
    return route(call);
  });
  return calls;
}

export function installStorage(initial: Record<string, string> = {}): Map<string, string> {
  const items = new Map(Object.entries(initial));
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, String(v)),
    removeItem: (k: string) => void items.delete(k),
  });
  return items;
}
