// The page's side of the desktop program: its commands and the few framework calls the page makes.
//
// Wire protocol with the host (desktop/src):
// - page → host: window.webkit.messageHandlers.tormel.postMessage({cmd, args}) returns a promise of the
//   JSON result; a refusal rejects it with an Error whose message is the error string. `cmd` is one of
//   the program's commands ("core_info", …) or a framework call "facility|call" ("tray|set_menu", …),
//   which the host checks against the window's access table.
// - host → page: the host evaluates window.__tormelHost.emit(message); {event: "menu", id} reports a
//   click on a tray menu item.
// Outside the desktop program (a plain browser) the handler is absent: isDesktopApp() is false and
// every call fails with "not_desktop". Browser tests install a stand-in of the handler (tests/bridge).

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

interface HostHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

interface HostMessage {
  event: string;
  id?: string;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tormel?: HostHandler } };
    __tormelHost?: { emit(message: HostMessage): void };
  }
}

function handler(): HostHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.tormel;
}

export function isDesktopApp(): boolean {
  return handler() !== undefined;
}

// Runs a command or a framework call; rejects with the host's error string.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  if (!h) throw 'not_desktop';
  try {
    return (await h.postMessage({ cmd, args })) as T;
  } catch (err) {
    throw err instanceof Error ? err.message : String(err);
  }
}

// ---- menus (built page-side; the host only draws them and reports clicks) ----

export type MenuEntry =
  | { kind: 'item'; text: string; enabled: boolean; action?: () => void; accelerator?: string }
  | { kind: 'separator' };

export const menu = {
  item(text: string, action?: () => void, accelerator?: string): MenuEntry {
    return { kind: 'item', text, enabled: action !== undefined, action, accelerator };
  },
  separator(): MenuEntry {
    return { kind: 'separator' };
  },
};

// The actions of the menu last set on each tray icon, by item id.
const menuActions = new Map<string, Map<string, () => void>>();

function installHostListener(): void {
  if (typeof window === 'undefined' || window.__tormelHost) return;
  window.__tormelHost = {
    emit(message: HostMessage) {
      if (message.event !== 'menu' || !message.id) return;
      for (const actions of menuActions.values()) {
        const action = actions.get(message.id);
        if (action) {
          action();
          return;
        }
      }
    },
  };
}

let menuSerial = 0;

export class TrayIcon {
  constructor(readonly id: string) {}

  async setMenu(entries: MenuEntry[]): Promise<void> {
    installHostListener();
    const actions = new Map<string, () => void>();
    const items: Json[] = entries.map((e) => {
      if (e.kind === 'separator') return { type: 'separator' };
      const id = `m${++menuSerial}`;
      if (e.action) actions.set(id, e.action);
      const item: { [key: string]: Json } = { type: 'item', id, text: e.text, enabled: e.enabled };
      if (e.accelerator) item.accelerator = e.accelerator;
      return item;
    });
    await invoke('tray|set_menu', { id: this.id, items });
    menuActions.set(this.id, actions);
  }

  async setTooltip(text: string): Promise<void> {
    await invoke('tray|set_tooltip', { id: this.id, tooltip: text });
  }
}

export const tray = {
  // The icon the host created under this id, or null when there is none (yet).
  async getById(id: string): Promise<TrayIcon | null> {
    const found = await invoke<boolean>('tray|get_by_id', { id });
    return found ? new TrayIcon(id) : null;
  },
};

// ---- the page's own window ----

export const window_ = {
  show: () => invoke<null>('window|show'),
  hide: () => invoke<null>('window|hide'),
  minimize: () => invoke<null>('window|minimize'),
  unminimize: () => invoke<null>('window|unminimize'),
  setFocus: () => invoke<null>('window|set_focus'),
  startDragging: () => invoke<null>('window|start_dragging'),
  isFocused: () => invoke<boolean>('window|is_focused'),
  isVisible: () => invoke<boolean>('window|is_visible'),
  isMinimized: () => invoke<boolean>('window|is_minimized'),
};
export { window_ as window };

// ---- dialog, notification, opener ----

export interface SaveOptions {
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export const dialog = {
  // The chosen path, or null when the user cancels.
  save: (options: SaveOptions) => invoke<string | null>('dialog|save', { ...options }),
};

export type Permission = 'granted' | 'denied' | 'default';

export const notification = {
  isPermissionGranted: () => invoke<boolean>('notification|is_permission_granted'),
  requestPermission: () => invoke<Permission>('notification|request_permission'),
  sendNotification: (n: { title: string; body?: string }) => invoke<null>('notification|notify', { ...n }),
};

export const opener = {
  // The host opens only http, https, mailto and tel addresses.
  openUrl: (url: string) => invoke<null>('opener|open_url', { url }),
};
