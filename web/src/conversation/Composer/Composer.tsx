// The bar under a thread. It decides nothing: the thread object sends, and the outbound decision
// view only colours and enables the controls.
import { useRef, type KeyboardEvent } from "react";
import type { PlatformDecisionView } from "../../api/types";
import { LockIcon, SendIcon } from "../../ui/icons";
import { toneVar } from "../../ui/tones";
import { glossFor } from "../../vocab/decisionVocabulary";
import { fileSizeText } from "../labels";
import { EmojiMenu, EmojiToggle, useEmojiPicker } from "./EmojiPicker";
import { AttachButton, useFilePick, type AttachmentPick } from "./FilePick";
import styles from "./Composer.module.css";

export { MAX_ATTACHMENT_BYTES, type AttachmentPick } from "./FilePick";

export interface ComposerThread {
  outboundView: PlatformDecisionView;
  draft: string;
  setDraft(text: string): void;
  send(text?: string): void;
  /** The draft asks the room's AI (the design prototype's rooms only). */
  draftMentionsAi?: boolean;
}

export interface ComposerProps {
  thread: ComposerThread;
  /** The path drawn before the caret, as in a terminal: where what is typed goes. */
  prompt: string;
  mobile?: boolean;
  onOpenPanel: (kind: string) => void;
  onAttach?: (file: AttachmentPick) => Promise<unknown>;
  /** The service cannot be reached now: what is sent waits in the outbox, whatever the last
   * decision said. */
  offline?: boolean;
  /** Files cannot be sent here (a group's conversation): no file can be picked, and this says
   * why where the attach button would be. */
  noFiles?: string;
}

/** What a group's composer says in place of the attach button. */
export const GROUP_FILES_NOTE = "files go to one person at a time — send a file in that person's own conversation";

export const OFFLINE_STATUS = "offline / messages wait here and go out when the connection is back";

export { fileSizeText };

export function composerPlaceholder(v: PlatformDecisionView, mentionsAi: boolean): string {
  if (!v.can_send) return "Withheld / " + glossFor(v.reason_label).gloss;
  if (v.requires_user_action) return "Message / verification will be requested";
  if (mentionsAi) return "Message / @ai will receive scoped context";
  return "Message";
}

function statusTone(v: PlatformDecisionView, mentionsAi: boolean): string {
  if (!v.can_send) return "bad";
  if (v.requires_user_action) return "warn";
  return mentionsAi ? "ai" : "muted";
}

export function Composer({ thread, prompt, mobile, onOpenPanel, onAttach, offline = false, noFiles }: ComposerProps) {
  const v = thread.outboundView;
  const canSend = v.can_send;
  const gloss = glossFor(v.reason_label).gloss;
  const textRef = useRef<HTMLTextAreaElement>(null);
  const files = useFilePick(onAttach);
  const emoji = useEmojiPicker(thread.draft, textRef, (next) => {
    files.clearError();
    thread.setDraft(next);
  });

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      files.clearError();
      thread.send();
    }
  };

  return (
    <div className={styles.wrap} data-mobile={mobile ? "true" : undefined}>
      <EmojiMenu picker={emoji} />
      <div className={styles.inputRow} data-blocked={canSend ? undefined : "true"}>
        <div className={`mono ${styles.prefix}`}>
          <span className={styles.prefixPath}>{prompt}</span>
          <span className={styles.prefixCaret}>&gt;</span>
        </div>
        <textarea
          ref={textRef}
          className={styles.textarea}
          rows={1}
          value={thread.draft}
          onChange={(e) => {
            files.clearError();
            thread.setDraft(e.target.value);
          }}
          dir="auto"
          onKeyDown={onKeyDown}
          onSelect={emoji.noteSelection}
          onBlur={emoji.noteSelection}
          placeholder={composerPlaceholder(v, thread.draftMentionsAi === true)}
          aria-label="Message"
        />
        {thread.draft === "" && canSend && <span className={`${styles.idleCursor} blink`} aria-hidden="true" />}
        <EmojiToggle picker={emoji} disabled={!canSend} />
        <AttachButton pick={files} canSend={canSend} onAttach={onAttach} onOpenPanel={onOpenPanel} noFiles={noFiles} />
        <div className={styles.sendCell}>
          <button
            type="button"
            className={styles.sendBtn}
            data-cansend={canSend ? "true" : undefined}
            disabled={!canSend}
            title={canSend ? "Send (Enter)" : gloss}
            aria-label={canSend ? "Send message" : "Sending blocked"}
            onClick={() => {
              files.clearError();
              thread.send();
            }}
          >
            {canSend && <span className="iris-ring" style={{ borderRadius: 10 }} aria-hidden="true" />}
            {canSend ? <SendIcon className={styles.icon} /> : <LockIcon className={styles.icon} />}
          </button>
        </div>
      </div>
      <div className={`mono ${styles.diag}`} style={{ color: toneVar(offline ? "warn" : statusTone(v, thread.draftMentionsAi === true)) }}>
        <span>{offline ? OFFLINE_STATUS : "outbound_send / " + v.reason_label + " / rc=" + v.reason_code}</span>
        {v.requires_user_action && <span style={{ color: toneVar("warn") }}>requires_user_action</span>}
        {!v.can_persist_ciphertext && !v.accepted && <span style={{ color: toneVar("bad") }}>no persistence</span>}
        {thread.draftMentionsAi && <span style={{ color: toneVar("ai") }}>@ai to scoped context</span>}
        {noFiles !== undefined && <span data-testid="no-files-note">{noFiles}</span>}
        <span role="status" aria-live="polite">
          {files.attaching && "attaching…"}
          {files.error && <span style={{ color: toneVar("bad") }}>{files.error}</span>}
        </span>
        <span className={styles.sendHint}>Enter send</span>
      </div>
    </div>
  );
}
