// OS notifications, launch at login, read receipts and the muted conversations in one place.
import { useEffect, useState } from "react";
import { abbreviateId } from "../../display/ids";
import { shellHost, type Host } from "../../platform/host";
import type { ControllerStore } from "../../store/controllerStore";
import { GhostButton, PanelFrame, PanelSection, ToggleRow } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { toneColor } from "../../ui/tones";
import { isLaunchAtLoginEnabled, readNotificationsEnabled, setLaunchAtLogin, writeNotificationsEnabled } from "../../platform/notifications";

export const READ_RECEIPTS_SUB =
  "When on, people you chat with see when you've read their 1:1 messages. Delivery confirmations aren't covered by this toggle — they ride the protocol best-effort and can't be switched off. Read receipts are mutual courtesy — turning this off only stops YOURS.";

export interface NotificationsPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller: Pick<ControllerStore, "setReadReceipts" | "unmute">;
  muted?: string[];
  aliases?: Record<string, string>;
  readReceipts?: boolean;
  host?: Host;
}

export function mutedName(id: string, aliases: Record<string, string>): string {
  const alias = Object.hasOwn(aliases, id) ? aliases[id] : undefined;
  return alias ? "@" + alias : abbreviateId(id);
}

export function NotificationsPanel({ mobile, onClose, controller, muted = [], aliases = {}, readReceipts = true, host = shellHost }: NotificationsPanelProps) {
  const inShell = host.isInShell();
  const [osOn, setOsOn] = useState(readNotificationsEnabled);
  // null while the login setting is still being read.
  const [atLogin, setAtLogin] = useState<boolean | null>(inShell ? null : false);
  const [applying, setApplying] = useState(false);

  useEffect(() => {
    if (!inShell) return;
    let open = true;
    void isLaunchAtLoginEnabled(host).then((on) => open && setAtLogin(on));
    return () => {
      open = false;
    };
  }, [host, inShell]);

  async function changeLogin(on: boolean) {
    if (atLogin === null || applying) return;
    setApplying(true);
    // The switch moves at once; what the system then reports puts it back if the change failed.
    setAtLogin(on);
    try {
      setAtLogin(await setLaunchAtLogin(on, host));
    } finally {
      setApplying(false);
    }
  }

  const loginSub =
    atLogin === null
      ? "Checking the current login setting…"
      : applying
        ? "Applying…"
        : "The OS launches Velsora minimized to the tray at sign-in, so messages keep arriving.";

  return (
    <PanelFrame
      mobile={mobile}
      onClose={onClose}
      eyebrow="Notifications"
      title="Notifications & background delivery"
      footer={<GhostButton onClick={onClose}>Done</GhostButton>}
    >
      <PanelSection kicker="Settings">
        <div className={kit.card}>
          {/* A page in a browser raises no notification at all: no switch claims otherwise. */}
          {inShell ? (
            <ToggleRow
              label="OS notifications"
              sub="Master switch for desktop notifications about new encrypted messages."
              value={osOn}
              onChange={(on) => {
                writeNotificationsEnabled(on);
                setOsOn(on);
              }}
            />
          ) : (
            <div className={kit.rowSub}>
              <b>OS notifications</b> — desktop app only. In the browser, new messages show as unread counts in the conversation list.
            </div>
          )}
          {inShell ? (
            <ToggleRow
              label="Start Velsora at login (receives messages in the tray)"
              sub={loginSub}
              value={atLogin === true}
              onChange={(on) => void changeLogin(on)}
              divider
            />
          ) : (
            <div className={kit.rowSub} style={{ paddingTop: 8 }}>
              <b>Start Velsora at login</b> — desktop app only. The browser dev build has no tray and cannot register a login launch.
            </div>
          )}
        </div>
      </PanelSection>
      <PanelSection kicker="Privacy">
        <div className={kit.card}>
          <ToggleRow label="Send read receipts" sub={READ_RECEIPTS_SUB} value={readReceipts} onChange={(on) => void controller.setReadReceipts(on)} />
        </div>
      </PanelSection>
      <PanelSection kicker="Muted conversations">
        {muted.length === 0 ? (
          <div className={kit.card} style={{ color: "var(--vl-muted)" }}>
            Nothing is muted. Mute a conversation from its settings (the 💬 button, top-right) to silence its notifications (delivery is unaffected).
          </div>
        ) : (
          <div className={kit.colGap}>
            {muted.map((id) => (
              <div key={id} className={kit.deviceRow}>
                <span className={kit.dot6} style={{ background: toneColor("warn") }} />
                <div style={{ flex: 1, minWidth: 0 }}>
                  <div className={kit.rowLabel}>{mutedName(id, aliases)}</div>
                  <div className={kit.rowSub}>notifications silenced · still receiving</div>
                </div>
                <GhostButton onClick={() => void controller.unmute(id)}>Unmute</GhostButton>
              </div>
            ))}
          </div>
        )}
      </PanelSection>
      <PanelSection kicker="What notifications contain">
        <div className={kit.card}>
          A Velsora notification carries only the (shortened) sender and a count — never message text. "Delivery while closed" means the close button hides the window to the tray, where the app keeps running and receiving — on a desktop that shows a tray. Without one, nothing could bring a hidden window back, so closing quits Velsora and messages wait at the relay until you start it again. True OS push with the app fully quit does not exist yet — if you quit Velsora from the tray, messages wait at the relay until you start it again.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
