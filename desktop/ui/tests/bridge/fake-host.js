// Stand-in for the desktop program's side of the page bridge, installed before the page's scripts run
// (playwright addInitScript). It speaks the bridge's protocol: postMessage({cmd, args}) answers a
// promise; a refusal rejects with an Error whose message is the error string, as the host does.
//
// Set up by window.__tormelFakeConfig = {coreInfo, answers} placed in front of this script, or else by
// the page address's query "fake" holding that object as JSON; without either, or with "fake=null",
// there is no host (a plain browser). Tests drive it through window.__tormelFake:
//   calls                 every command and framework call, in order: {cmd, args}
//   set(cmd, answer)      the answer of a command from now on; {error: "text"} makes it a refusal
//   setCoreInfo(info)     the answer of "core_info" ({base, token}, or {error} while no core runs)
//   lastMenu()            the items of the last "tray|set_menu"
//   clickMenu(text)       reports a click on the item of the last menu whose text starts with text,
//                         through window.__tormelHost.emit like the host
(() => {
  const query = new URLSearchParams(location.search).get('fake');
  const config = window.__tormelFakeConfig ?? (query === null ? null : JSON.parse(query));
  if (!config) return;
  const answers = {
    core_info: { error: 'core_not_running' },
    service_status: { bundled: false, installed: false, appVersion: '1.0.0' },
    install_service: null,
    uninstall_service: null,
    quit_app: null,
    'tray|get_by_id': true,
    'tray|set_menu': null,
    'tray|set_tooltip': null,
    'dialog|save': null,
    'notification|is_permission_granted': true,
    'notification|request_permission': 'granted',
    'notification|notify': null,
    'opener|open_url': null,
    'window|show': null,
    'window|hide': null,
    'window|minimize': null,
    'window|unminimize': null,
    'window|set_focus': null,
    'window|start_dragging': null,
    'window|is_focused': true,
    'window|is_visible': true,
    'window|is_minimized': false,
    ...(config.coreInfo ? { core_info: config.coreInfo } : {}),
    ...(config.answers || {}),
  };
  const isRefusal = (a) => a !== null && typeof a === 'object' && Object.keys(a).length === 1 && 'error' in a;

  const fake = {
    calls: [],
    set(cmd, answer) {
      answers[cmd] = answer;
    },
    setCoreInfo(info) {
      answers.core_info = info;
    },
    lastMenu() {
      const set = fake.calls.filter((c) => c.cmd === 'tray|set_menu').pop();
      return set ? set.args.items : null;
    },
    clickMenu(text) {
      const item = (fake.lastMenu() || []).find((i) => i.type === 'item' && i.text.startsWith(text));
      if (!item) throw new Error(`no menu item ${text}`);
      window.__tormelHost.emit({ event: 'menu', id: item.id });
    },
  };
  window.__tormelFake = fake;

  const handler = {
    postMessage(message) {
      const { cmd, args } = message;
      fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (!(cmd in answers)) return Promise.reject(new Error(`unknown command: ${cmd}`));
      const answer = answers[cmd];
      if (isRefusal(answer)) return Promise.reject(new Error(answer.error));
      return Promise.resolve(answer === undefined ? null : JSON.parse(JSON.stringify(answer)));
    },
  };
  window.webkit = { messageHandlers: { tormel: handler } };
})();
