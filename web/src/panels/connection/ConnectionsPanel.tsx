// The switches for each way of connecting, and the actions of the two relay-brokered ways.
import { useState } from "react";
import { displayedError, failureCode } from "../../api/errors";
import { addFailureText } from "../../display/addErrors";
import { inviteLink } from "../../display/ids";
import type { ControllerStore } from "../../store/controllerStore";
import { InviteQrCode } from "../../ui/InviteQrCode";
import { PanelFrame, PanelSection } from "../../ui/panelKit/PanelKit";
import form from "../../ui/panelKit/panelForm.module.css";
import styles from "./ConnectionsPanel.module.css";
import { usePairingCard } from "./pairingCard";
import type { ChatMessage } from "../../api/types";
import { readConnectionPrefs, writeConnectionPref, type ConnectionMethod, type ConnectionPrefs } from "./connectionPrefs";

// `risk`: the trade-off is a way to be fooled (drawn as a warning); otherwise it is a cost.
export const METHOD_TABLE: ReadonlyArray<{ key: ConnectionMethod; name: string; how: string; drawback: string; risk: boolean }> = [
  { key: "qr", name: "QR code (in person)", how: "Scan their code face-to-face.", drawback: "Strongest — but needs you both in the same place.", risk: false },
  {
    key: "link",
    name: "Invite link / ID",
    how: "Share a link or your 64-char id.",
    drawback: "Texting an id/link over an insecure channel risks an id-swap MITM — verify the safety number after connecting.",
    risk: true,
  },
  {
    key: "safetyVerify",
    name: "Safety-number verification",
    how: "Compare a short number after connecting.",
    drawback: "The backstop that makes ANY method safe — but only if you actually compare it (in person or over a recognizable call).",
    risk: false,
  },
  {
    key: "pairing",
    name: "Pairing code",
    how: "A short code brokered by the relay, valid for ~10 minutes and usable once.",
    drawback: "Easier to read aloud than 64 hex; if someone intercepts the code in its short window they could connect as you — still verify the safety number.",
    risk: true,
  },
  {
    key: "username",
    name: "Username",
    how: "Add someone by their handle.",
    drawback:
      "Most convenient. For the built-in default relay, the directory's key is baked into the signed app, so there's no trust-on-first-use gap. For a custom relay, the first add trusts the key it serves (trust-on-first-use) and a single directory can still equivocate. Either way, verify the safety number.",
    risk: true,
  },
];

export const TOFU_WARNING = "Added — trusted on first use until you verify the safety number.";
export const PAIRING_SHOWN = "Share this code — it works once, for about 10 minutes.";

type Action = "redeem" | "addname" | "mycode" | "claim";
type Result = { kind: "ok" | "warn"; text: string; action?: Action } | null;

/** What a claim that did not give the name says, in this panel and on the start card alike. */
export const CLAIM_REFUSED = {
  taken: (username: string) => "@" + username + " is already taken.",
  rejected: "Usernames are 3–20 chars: a–z, 0–9, _ and must start with a letter.",
  unavailable: "The directory is busy — try again shortly.",
} as const;

export function claimResult(status: string, username: string): NonNullable<Result> {
  switch (status) {
    case "created":
      return { kind: "ok", text: "You now own @" + username + "." };
    case "already_owned":
      return { kind: "ok", text: "You already own @" + username + "." };
    case "taken":
      return { kind: "warn", text: CLAIM_REFUSED.taken(username) };
    case "rejected":
      return { kind: "warn", text: CLAIM_REFUSED.rejected };
    default:
      return { kind: "warn", text: CLAIM_REFUSED.unavailable };
  }
}

export interface ConnectionsPanelProps {
  controller: Pick<ControllerStore, "addByPairing" | "addByUsername" | "pairingCode" | "claimUsername">;
  mobile: boolean;
  onClose: () => void;
  /** The own account id (64 hex), once known: the invite link, its QR code and the id itself. */
  accountId?: string | null;
  /** The conversations held: a shown pairing code leaves once one says it was used. */
  conversations?: ReadonlyArray<{ peer: string; messages: readonly ChatMessage[] }>;
}

const COPIED_MS = 1_200;

const NONE: ReadonlyArray<{ peer: string; messages: readonly ChatMessage[] }> = [];

export function ConnectionsPanel({ controller, mobile, onClose, accountId = null, conversations = NONE }: ConnectionsPanelProps) {
  const [prefs, setPrefs] = useState<ConnectionPrefs>(readConnectionPrefs);
  const [redeem, setRedeem] = useState("");
  const [addName, setAddName] = useState("");
  const [claim, setClaim] = useState("");
  const myCode = usePairingCard(conversations);
  const [running, setRunning] = useState<Action | null>(null);
  const [result, setResult] = useState<Result>(null);
  const [qrShown, setQrShown] = useState(false);
  const [copied, setCopied] = useState<"link" | "id" | null>(null);

  // Each outcome is drawn by the row of the action it answers.
  async function run(action: Action, work: () => Promise<Result>) {
    setRunning(action);
    setResult(null);
    try {
      const answer = await work();
      setResult(answer && { ...answer, action });
    } catch (e) {
      const text = e instanceof Error ? e.message : displayedError(e);
      // An add's failure in the person's words; the other actions say what they say.
      setResult({ kind: "warn", text: action === "redeem" || action === "addname" ? addFailureText(text, failureCode(e), action === "redeem" ? "pairing" : "username") : text, action });
    } finally {
      setRunning(null);
    }
  }

  async function copy(what: "link" | "id", text: string) {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(what);
      setTimeout(() => setCopied((c) => (c === what ? null : c)), COPIED_MS);
    } catch {
      // the text stays on screen to copy by hand
    }
  }

  const link = accountId ? inviteLink(accountId) : "";
  const outcome = (action: Action) =>
    result?.action === action ? (
      <div className={styles.result} data-kind={result.kind} role="status">
        {result.text}
      </div>
    ) : null;

  const busy = running !== null;
  const either = prefs.pairing || prefs.username;

  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Connecting" title="How you connect">
      {accountId && (
        <PanelSection kicker="Your invite">
          {prefs.link && (
            <div className={styles.share}>
              <span className={styles.shareText}>{link}</span>
              <button type="button" className={form.primary} onClick={() => void copy("link", link)}>
                {copied === "link" ? "invite link copied ✓" : "Copy invite link"}
              </button>
            </div>
          )}
          {prefs.qr && (
            <>
              <button type="button" className={form.primary} aria-expanded={qrShown} onClick={() => setQrShown((v) => !v)} style={{ alignSelf: "flex-start" }}>
                {qrShown ? "Hide QR" : "Show QR"}
              </button>
              {qrShown && (
                <div className={styles.qr}>
                  <InviteQrCode value={link} size={188} />
                  <span className={styles.qrCaption}>Scan to add you on Velsora</span>
                </div>
              )}
            </>
          )}
          <div className={styles.share}>
            <span className={styles.shareLabel}>your id</span>
            <span className={styles.shareText}>{accountId}</span>
            <button type="button" className={form.primary} onClick={() => void copy("id", accountId)} aria-label={(copied === "id" ? "copied ✓" : "Copy id") + " (your id)"}>
              {copied === "id" ? "copied ✓" : "Copy id"}
            </button>
          </div>
        </PanelSection>
      )}
      {either && (
        <PanelSection kicker="Add someone">
          {prefs.pairing && (
            <div className={styles.row}>
              <input className={form.field} value={redeem} onChange={(e) => setRedeem(e.target.value)} placeholder="Enter a pairing code" aria-label="Pairing code to redeem" autoComplete="off" spellCheck={false} />
              <button
                type="button"
                className={form.primary}
                disabled={busy || !redeem.trim()}
                onClick={() =>
                  void run("redeem", async () => {
                    await controller.addByPairing(redeem);
                    setRedeem("");
                    onClose();
                    return null;
                  })
                }
              >
                {running === "redeem" ? "Adding…" : "Add by code"}
              </button>
            </div>
          )}
          {outcome("redeem")}
          {prefs.username && (
            <div className={styles.row}>
              <input className={form.field} value={addName} onChange={(e) => setAddName(e.target.value)} placeholder="Add by username" aria-label="Username to add" autoComplete="off" spellCheck={false} />
              <button
                type="button"
                className={form.primary}
                disabled={busy || !addName.trim()}
                onClick={() =>
                  void run("addname", async () => {
                    const answer = await controller.addByUsername(addName);
                    setAddName("");
                    if (answer.tofu) return { kind: "warn", text: TOFU_WARNING };
                    onClose();
                    return null;
                  })
                }
              >
                {running === "addname" ? "Adding…" : "Add by username"}
              </button>
            </div>
          )}
          {outcome("addname")}
        </PanelSection>
      )}
      {either && (
        <PanelSection kicker="Share your handle">
          {prefs.pairing && (
            <div className={styles.row}>
              <button
                type="button"
                className={form.primary}
                disabled={busy}
                onClick={() =>
                  void run("mycode", async () => {
                    myCode.show((await controller.pairingCode()).code);
                    return { kind: "ok", text: PAIRING_SHOWN };
                  })
                }
              >
                {running === "mycode" ? "…" : "Show pairing code"}
              </button>
              {myCode.code !== null && <span className={styles.code}>{myCode.code}</span>}
            </div>
          )}
          {myCode.code !== null ? outcome("mycode") : myCode.ended !== null && <div className={styles.result} data-kind="ok" role="status">{myCode.ended}</div>}
          {prefs.username && (
            <div className={styles.row}>
              <input className={form.field} value={claim} onChange={(e) => setClaim(e.target.value)} placeholder="Claim a username" aria-label="Username to claim" autoComplete="off" spellCheck={false} />
              <button
                type="button"
                className={form.primary}
                disabled={busy || !claim.trim()}
                onClick={() =>
                  void run("claim", async () => {
                    const answer = await controller.claimUsername(claim);
                    return claimResult(answer.status, answer.username);
                  })
                }
              >
                {running === "claim" ? "Claiming…" : "Claim"}
              </button>
            </div>
          )}
          {outcome("claim")}
        </PanelSection>
      )}
      <PanelSection kicker="Methods">
        {METHOD_TABLE.map((m) => (
          <div key={m.key} className={styles.method}>
            <div className={styles.methodText}>
              <b>{m.name}</b>
              <span className={styles.how}>{m.how}</span>
              <span className={styles.drawback} data-risk={m.risk ? "true" : undefined}>
                {(m.risk ? "⚠ " : "") + m.drawback}
              </span>
            </div>
            <button
              type="button"
              className={styles.pill}
              aria-pressed={prefs[m.key]}
              aria-label={(prefs[m.key] ? "Disable" : "Enable") + " " + m.name}
              onClick={() => setPrefs(writeConnectionPref(m.key, !prefs[m.key]))}
            >
              <span className={styles.pillKnob} />
            </button>
          </div>
        ))}
      </PanelSection>
      <PanelSection kicker="The honest rule">
        <div className={styles.honest}>
          Sharing an id, link, pairing code, or username is convenient, but any of them can be intercepted on the way. None of it changes the trust model: the one thing that proves you're talking to the real person is comparing the <b>safety number</b> over a channel you trust. Turn methods on or off to match how careful you want to be.
        </div>
      </PanelSection>
    </PanelFrame>
  );
}
