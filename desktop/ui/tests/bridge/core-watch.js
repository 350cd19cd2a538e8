// Watches and steers the page's requests to the core, installed before the page's scripts run
// (playwright addInitScript). Every request to another origin than the page's is the core's.
//
// Set up by the page address's query "core" holding {state}: with a state, GET /state answers it and
// GET /events ends at once, so the page shows that state and loads it again every 2 s, whatever the
// real core does. Tests drive it through window.__tormelCore:
//   calls           every request to the core, in order: "METHOD /path", followed by " body" when sent
//   ends            how each one ended, in order: "METHOD /path" and its status, "aborted" or "failed"
//   hold(key)       requests "METHOD /path" wait from now on
//   waiting(key)    how many of them wait
//   release(key)    lets the waiting ones go on to the core and stops holding
(() => {
  const query = new URLSearchParams(location.search).get('core');
  const state = query ? JSON.parse(query).state : null;
  const gates = new Map();
  const core = {
    calls: [],
    ends: [],
    hold(key) {
      gates.set(key, []);
    },
    waiting(key) {
      return gates.get(key)?.length ?? 0;
    },
    release(key) {
      const waiting = gates.get(key) ?? [];
      gates.delete(key);
      for (const go of waiting) go();
    },
  };
  window.__tormelCore = core;

  const send = window.fetch.bind(window);
  window.fetch = async (input, init = {}) => {
    const url = new URL(input instanceof Request ? input.url : String(input), location.href);
    if (url.origin === location.origin) return send(input, init);
    const key = `${(init.method ?? 'GET').toUpperCase()} ${url.pathname}`;
    core.calls.push(init.body === undefined ? key : `${key} ${init.body}`);
    if (state && key === 'GET /state') return new Response(JSON.stringify(state), { headers: { 'Content-Type': 'application/json' } });
    if (state && key === 'GET /events') return new Response('', { headers: { 'Content-Type': 'text/event-stream' } });
    const gate = gates.get(key);
    if (gate) await new Promise((go) => gate.push(go));
    try {
      const res = await send(input, init);
      core.ends.push(`${key} ${res.status}`);
      return res;
    } catch (err) {
      core.ends.push(`${key} ${init.signal?.aborted ? 'aborted' : 'failed'}`);
      throw err;
    }
  };
})();
