// While the window or the page is hidden, the document carries data-vl-hidden and the style
// sheet pauses every animation.
import { hasShellBridge, shellHost, type Host } from "../platform/host";

export const HIDDEN_ATTRIBUTE = "data-vl-hidden";
export const VISIBILITY_EVENT = "vl:visibility";

export function setHiddenAttribute(hidden: boolean): void {
  if (typeof document === "undefined") return;
  if (hidden) document.documentElement.setAttribute(HIDDEN_ATTRIBUTE, "");
  else document.documentElement.removeAttribute(HIDDEN_ATTRIBUTE);
}

/** Installed once before the first render and never removed. */
export function installVisibilityListener(
  host: Host = shellHost,
  bridgePresent: () => boolean = hasShellBridge,
): Promise<void> {
  const fromDocument = () => setHiddenAttribute(document.hidden);
  document.addEventListener("visibilitychange", fromDocument);
  fromDocument();
  if (!bridgePresent()) return Promise.resolve();
  // The shell tells us about tray hides at once, without waiting for the document to notice.
  // Each source is optional: whatever cannot be loaded, the document keeps driving the attribute.
  return (async () => {
    try {
      setHiddenAttribute(!(await host.window.isVisible()));
    } catch {
      // no window module: the first shell event or document change sets it
    }
    try {
      await host.listen<boolean>(VISIBILITY_EVENT, (shown) => setHiddenAttribute(shown !== true));
    } catch {
      // no event module
    }
  })();
}
