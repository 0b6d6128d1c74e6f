// Desktop notifications and launch at login over the host. A notification carries a count or a
// shortened sender only, never message text.
import { shellHost, type Host } from "./host";
import { readStorage, writeStorage } from "./storage";

export const NOTIFICATIONS_KEY = "velsora.notificationsEnabled";

/** Only "0" switches notifications off; anything else, unreadable storage included, is on. */
export function readNotificationsEnabled(): boolean {
  return readStorage(NOTIFICATIONS_KEY) !== "0";
}

export function writeNotificationsEnabled(on: boolean): void {
  writeStorage(NOTIFICATIONS_KEY, on ? "1" : "0");
}

// One request per page life, shared by every caller; a refusal stays until the page reloads.
const permissionMemo = new WeakMap<Host, Promise<boolean>>();

export function ensureNotificationPermission(host: Host = shellHost): Promise<boolean> {
  if (!host.isInShell()) return Promise.resolve(false);
  let pending = permissionMemo.get(host);
  if (!pending) {
    pending = (async () => {
      try {
        if (await host.notification.isPermissionGranted()) return true;
        return (await host.notification.requestPermission()) === "granted";
      } catch {
        return false;
      }
    })();
    permissionMemo.set(host, pending);
  }
  return pending;
}

export function notificationBody(count: number, sender: string): string {
  return count === 1 ? "New encrypted message from " + sender : count + " new encrypted messages";
}

export async function notifyNewMessages(count: number, sender: string, host: Host = shellHost): Promise<void> {
  if (count <= 0 || !host.isInShell()) return;
  try {
    if (!readNotificationsEnabled()) return;
    if (!(await ensureNotificationPermission(host))) return;
    await host.notification.send("Velsora", notificationBody(count, sender));
  } catch {
    // a notification that cannot be shown is simply not shown
  }
}

export async function isLaunchAtLoginEnabled(host: Host = shellHost): Promise<boolean> {
  if (!host.isInShell()) return false;
  try {
    return (await host.autostart.isEnabled()) === true;
  } catch {
    return false;
  }
}

export async function setLaunchAtLogin(on: boolean, host: Host = shellHost): Promise<boolean> {
  if (!host.isInShell()) return false;
  try {
    if (on) await host.autostart.enable();
    else await host.autostart.disable();
    return (await host.autostart.isEnabled()) === true;
  } catch {
    return false;
  }
}
