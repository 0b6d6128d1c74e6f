// What the store's command units share: an action whose failure becomes the page's error, and
// the small edits they make to the flag lists and maps.
import { failurePatch, type StoreBox } from "./box";

export function withPeer(list: string[], peer: string): string[] {
  return list.includes(peer) ? list : [...list, peer];
}

export function withoutPeer(list: string[], peer: string): string[] {
  return list.filter((p) => p !== peer);
}

export function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  const next = { ...map };
  delete next[key];
  return next;
}

/** One more send or add of the store's own under way, and one fewer. */
export const oneMoreBusy = (box: StoreBox) => ({ busy: box.get().busy + 1 });
export const oneLessBusy = (box: StoreBox) => ({ busy: box.get().busy - 1 });

/** Runs an action whose failure is told as the page's error, never thrown. */
export function actionRunner(box: StoreBox) {
  return async (work: () => Promise<void>): Promise<void> => {
    try {
      await work();
    } catch (e) {
      box.set(failurePatch(e));
    }
  };
}
