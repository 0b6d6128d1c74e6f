// Whether a backup, restore or erase is running in this page. An automatic update must not
// relaunch the application under one of them, so the window reads this before allowing it.
import { useSyncExternalStore } from "react";

let running = false;
const listeners = new Set<() => void>();

export function recoveryRunning(): boolean {
  return running;
}

export function setRecoveryRunning(value: boolean): void {
  if (running === value) return;
  running = value;
  for (const listener of [...listeners]) listener();
}

export function subscribeRecovery(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function useRecoveryRunning(): boolean {
  return useSyncExternalStore(subscribeRecovery, recoveryRunning, recoveryRunning);
}
