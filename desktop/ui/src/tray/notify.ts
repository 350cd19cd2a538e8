// Desktop notifications for a few of the core's events, only while the user is not looking at the
// window, and without repeating themselves. They follow the store's events (watchNotifications).
import { isDesktopApp, notification } from '../bridge';
import { isProxyMode } from '../core/connection';
import { onCoreEvent } from '../core/state';
import type { RelayView, State, SwitchInfo } from '../core/types';
import { translate as t } from '../i18n';
import { formatDecimal } from '../i18n/formats';

export interface Note {
  title: string;
  body: string;
}

const CREDITS_STEP = 10;

function stateCity(state: State | null): string {
  return state?.country?.city || state?.exit?.city || '';
}

// What the page remembers between events, for the life of the page.
export class NotificationMemory {
  // "offline" or "cap" after such a notification; one marker for both.
  lastNotified = '';
  creditsSeen = 0;

  // The notifications an event calls for; the memory is updated whether or not they are shown.
  take(name: string, data: unknown, state: State | null): Note[] {
    switch (name) {
      case 'offline': {
        if (this.lastNotified === 'offline') return [];
        this.lastNotified = 'offline';
        const group = isProxyMode(state)
          ? 'notify.disconnectedProxy'
          : state?.killSwitch?.active
            ? 'notify.disconnected'
            : 'notify.disconnectedOpen';
        return [{ title: t(`${group}.title`), body: t(`${group}.body`, { city: stateCity(state) }) }];
      }
      case 'connected':
        this.lastNotified = '';
        return [];
      case 'relay_switched': {
        const city = (data as SwitchInfo | null)?.to?.city || stateCity(state);
        return [{ title: t('notify.switched.title'), body: t('notify.switched.body', { city }) }];
      }
      case 'verification_failed':
        return [{ title: t('notify.blocked.title'), body: t('notify.blocked.body') }];
      case 'relay':
        return this.relay(data as RelayView);
      default:
        return [];
    }
  }

  private relay(view: RelayView): Note[] {
    const notes: Note[] = [];
    if (view.reason === 'cap' && this.lastNotified !== 'cap') {
      this.lastNotified = 'cap';
      notes.push({
        title: t('notify.sharePaused.title'),
        body: t('notify.sharePaused.body', { cap: formatDecimal(view.capGb) }),
      });
    } else if (view.reason !== 'cap' && this.lastNotified === 'cap') {
      this.lastNotified = '';
    }
    const today = view.creditsToday ?? 0;
    const gain = today - this.creditsSeen;
    if (gain >= CREDITS_STEP) {
      this.creditsSeen = today;
      notes.push({ title: t('notify.credits.title', { n: gain }), body: t('notify.credits.body') });
    } else if (today < this.creditsSeen) {
      // a new day
      this.creditsSeen = today;
    }
    return notes;
  }
}

const memory = new NotificationMemory();
let permitted: boolean | null = null;

// Only inside the desktop program and while its window is unfocused, hidden or minimized; failures are
// silent and make the permission be asked again next time.
export async function sendDesktopNotification(note: Note): Promise<void> {
  if (!isDesktopApp()) return;
  if (document.hasFocus() && !document.hidden) return;
  try {
    if (permitted === null) {
      permitted = (await notification.isPermissionGranted()) || (await notification.requestPermission()) === 'granted';
    }
    if (!permitted) return;
    await notification.sendNotification(note);
  } catch {
    permitted = null;
  }
}

export function notifyFromEvent(name: string, data: unknown, state: State | null): void {
  for (const note of memory.take(name, data, state)) void sendDesktopNotification(note);
}

let watching = false;

export function watchNotifications(): void {
  if (watching) return;
  watching = true;
  onCoreEvent(notifyFromEvent);
}
