// The centre while no conversation is open: make yourself reachable, and add someone.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { displayedError } from "../../api/errors";
import { inviteLink } from "../../display/ids";
import type { ConnectionPrefs } from "../../panels/connection/connectionPrefs";
import { CLAIM_REFUSED } from "../../panels/connection/ConnectionsPanel";
import type { ControllerStore } from "../../store/controllerStore";
import type { StartPhase } from "../../store/derived";
import rail from "../rail/ConversationRail.module.css";
import styles from "./StartScreen.module.css";
import { InviteQrCode } from "../../ui/InviteQrCode";
import type { ChatMessage } from "../../api/types";
import { usePairingCard } from "../../panels/connection/pairingCard";
import { AddNoticeLine, type AddNoticeView } from "../AddNoticeLine";

export const COPIED_MS = 1_200;

const COLUMN = { display: "flex", flexDirection: "column", gap: 4, textAlign: "left" } as const;

export interface StartScreenProps {
  accountId: string | null;
  error: string | null;
  busy: boolean;
  status: StartPhase;
  hasPeers: boolean;
  peerInput: string;
  setPeerInput: (text: string) => void;
  onAdd: () => void;
  onCopy: () => void;
  copied: boolean;
  onRestore: () => void;
  controller: Pick<ControllerStore, "pairingCode" | "claimUsername">;
  connPrefs: Pick<ConnectionPrefs, "qr" | "link" | "pairing" | "username">;
  myUsername: string | null;
  /** What the last add typed here said (a mistake, or why it failed). */
  addNotice?: AddNoticeView | null;
  /** Narrow only: back to the conversation list. */
  onBack?: () => void;
  /** The conversations held: a shown pairing code leaves once one says it was used. */
  conversations?: ReadonlyArray<{ peer: string; messages: readonly ChatMessage[] }>;
}

export function claimNotice(status: string, username: string): string {
  switch (status) {
    case "created":
    case "already_owned":
      return "You now own @" + username + " — share it so people can add you by handle.";
    case "taken":
      return CLAIM_REFUSED.taken(username);
    case "rejected":
      return CLAIM_REFUSED.rejected;
    default:
      return CLAIM_REFUSED.unavailable;
  }
}

export function startPlaceholder(prefs: Pick<ConnectionPrefs, "link" | "pairing" | "username">): string {
  const items = [prefs.link && "an id / invite link", prefs.username && "@username", prefs.pairing && "a pairing code"].filter(Boolean);
  return "paste " + (items.length > 0 ? items.join(" · ") : "their handle");
}

export function StartScreen(props: StartScreenProps) {
  const { accountId, connPrefs, controller } = props;
  const [qrShown, setQrShown] = useState(false);
  const [linkCopied, setLinkCopied] = useState(false);
  const pairing = usePairingCard(props.conversations ?? []);
  const [claim, setClaim] = useState("");
  const [work, setWork] = useState<"pair" | "claim" | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const pairButton = useRef<HTMLButtonElement>(null);
  useEffect(() => () => clearTimeout(copyTimer.current), []);

  const link = accountId ? inviteLink(accountId) : "";

  async function copyLink() {
    if (!link) return;
    try {
      await navigator.clipboard.writeText(link);
      setLinkCopied(true);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setLinkCopied(false), COPIED_MS);
    } catch {
      // the link stays on screen to copy by hand
    }
  }

  async function requestPairing() {
    setWork("pair");
    setNotice(null);
    try {
      pairing.show((await controller.pairingCode()).code);
    } catch (e) {
      setNotice(displayedError(e));
    } finally {
      setWork(null);
    }
  }

  async function claimName() {
    const name = claim.trim();
    if (!name) return;
    setWork("claim");
    setNotice(null);
    try {
      const result = await controller.claimUsername(name);
      setNotice(claimNotice(result.status, result.username));
      if (result.status === "created" || result.status === "already_owned") setClaim("");
    } catch (e) {
      setNotice(displayedError(e));
    } finally {
      setWork(null);
    }
  }

  const submit = (e: FormEvent) => {
    e.preventDefault();
    props.onAdd();
  };

  return (
    <div className={styles.connectWrap}>
      <div style={{ display: "flex", flexDirection: "column", gap: 12, width: "100%", maxWidth: 460 }}>
        <form className={styles.connectCard} onSubmit={submit}>
          {props.onBack && (
            <button type="button" className={styles.backBtn} aria-label="Back to conversations" onClick={props.onBack}>
              ‹ Conversations
            </button>
          )}
          <h1 className={`display ${styles.connectTitle}`}>{props.hasPeers ? "Select a conversation" : "Start a conversation"}</h1>
          <p className={styles.connectLead}>
            Share your invite link or QR so the other person can add you in one tap — or paste theirs below. Each side runs its own keys; this screen only ever sees plaintext.
          </p>
          <div className={styles.invite}>
            {connPrefs.link && (
              <button type="button" className={styles.inviteBtn} data-tip="Copy a link they can click to add you" disabled={!accountId} onClick={() => void copyLink()}>
                {linkCopied ? "invite link copied ✓" : "Copy invite link"}
              </button>
            )}
            {connPrefs.qr && (
              <button type="button" className={rail.inviteGhost} aria-expanded={qrShown} disabled={!accountId} onClick={() => setQrShown((v) => !v)}>
                {qrShown ? "Hide QR" : "Show QR"}
              </button>
            )}
            {connPrefs.pairing && (
              <button
                ref={pairButton}
                type="button"
                className={rail.inviteGhost}
                data-tip="A short, single-use code (~10 min) they can type to add you"
                disabled={!accountId || work !== null}
                onClick={() => void requestPairing()}
              >
                {work === "pair" ? "…" : "Show pairing code"}
              </button>
            )}
          </div>
          {connPrefs.qr && qrShown && link && (
            <div className={styles.qrWrap}>
              <InviteQrCode value={link} size={188} />
              <span className={styles.qrCaption}>Scan to add you on Velsora</span>
            </div>
          )}
          {pairing.code !== null && (
            <div className={styles.yourId} style={COLUMN} role="group" aria-label="Your pairing code">
              <span className={styles.yourIdLabel}>your pairing code · one-time · ~10 min</span>
              <span className="mono" style={{ fontSize: 18, fontWeight: 700, letterSpacing: 2 }}>
                {pairing.code}
              </span>
              <span className={styles.connectLead}>It stays here until they write to you: put it away once they have typed it.</span>
              <button
                type="button"
                className={rail.inviteGhost}
                style={{ alignSelf: "flex-start" }}
                onClick={() => {
                  pairing.hide();
                  // The button goes with the code: the focus goes back to where a new one is asked for.
                  pairButton.current?.focus();
                }}
              >
                They have it — hide the code
              </button>
            </div>
          )}
          {pairing.ended !== null && (
            <div className={styles.connectLead} role="status">
              {pairing.ended}
            </div>
          )}
          {connPrefs.username &&
            (props.myUsername ? (
              <div className={styles.connectLead}>
                Your handle: <b>@{props.myUsername}</b> — share it so people can add you by username.
              </div>
            ) : (
              <div className={rail.addForm}>
                <input
                  className={rail.addInput}
                  value={claim}
                  onChange={(e) => setClaim(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") {
                      e.preventDefault();
                      void claimName();
                    }
                  }}
                  placeholder="claim a username so people can add you by handle"
                  aria-label="Claim a username"
                  autoComplete="off"
                  spellCheck={false}
                />
                <button type="button" className={rail.addBtn} disabled={work !== null || !claim.trim()} onClick={() => void claimName()}>
                  {work === "claim" ? "…" : "Claim"}
                </button>
              </div>
            ))}
          {/* Once the handle line says it, the claim's own sentence would say it twice. */}
          {notice && !(connPrefs.username && props.myUsername && notice === claimNotice("created", props.myUsername)) && (
            <div className={styles.connectLead} style={{ color: "var(--vl-accent)" }}>
              {notice}
            </div>
          )}
          <button type="button" className={styles.yourId} style={{ ...COLUMN, color: "inherit", cursor: "pointer" }} data-tip="Copy your raw account id" onClick={props.onCopy}>
            <span className={styles.yourIdLabel}>your id</span>
            <span className={`mono ${styles.yourIdVal}`}>{props.copied ? "copied ✓" : (accountId ?? "loading…")}</span>
          </button>
          <input
            className={styles.connectInput}
            value={props.peerInput}
            onChange={(e) => props.setPeerInput(e.target.value)}
            placeholder={startPlaceholder(connPrefs)}
            aria-label="Add someone by any enabled connection method"
            aria-describedby={props.addNotice ? "vl-start-add-notice" : undefined}
            autoComplete="off"
            spellCheck={false}
          />
          {props.addNotice && <AddNoticeLine notice={props.addNotice} id="vl-start-add-notice" className={styles.fieldNotice} />}
          <button type="submit" className={styles.primary} disabled={props.busy || props.status !== "ready"}>
            {props.busy ? "Connecting…" : props.status === "ready" ? "Connect" : "Starting…"}
          </button>
          {props.error && (
            <div className={styles.connectErr} role="alert">
              {props.error}
            </div>
          )}
        </form>
        {!props.hasPeers && (
          <button
            type="button"
            className={rail.inviteGhost}
            style={{ background: "none", border: "none", textDecoration: "underline" }}
            data-tip="Reinstalled, or on a new machine? Restore your account from an encrypted backup."
            onClick={props.onRestore}
          >
            Already have an account? Restore from a backup
          </button>
        )}
      </div>
    </div>
  );
}
