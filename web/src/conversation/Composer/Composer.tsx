// The bar under a thread. It decides nothing: the thread object sends, and the outbound decision
// view only colours and enables the controls.
import { useEffect, useLayoutEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from "react";
import { readFileAsBase64 } from "../../api/files";
import { displayedError } from "../../api/errors";
import type { PlatformDecisionView } from "../../api/types";
import { AttachIcon, EmojiIcon, LockIcon, SendIcon } from "../../ui/icons";
import { toneVar } from "../../ui/tones";
import { glossFor } from "../../vocab/decisionVocabulary";
import { fileSizeText } from "../labels";
import styles from "./Composer.module.css";

export const MAX_ATTACHMENT_BYTES = 4 * 1024 * 1024;

export const composerEmoji: readonly string[] = [
  "👍", "❤️", "😂", "🎉", "🔥", "🙏", "👀", "✅", "💯", "😊", "🤔", "😍",
  "😎", "🚀", "💪", "✨", "👏", "🙌", "😢", "😮", "🥳", "🤝", "😅", "🤙",
];

export interface ComposerThread {
  outboundView: PlatformDecisionView;
  draft: string;
  setDraft(text: string): void;
  send(text?: string): void;
  /** The draft asks the room's AI (the design prototype's rooms only). */
  draftMentionsAi?: boolean;
}

export interface AttachmentPick {
  name: string;
  mime: string;
  dataB64: string;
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

export function tooLargeText(name: string, size: number): string {
  return `"${name}" is ${fileSizeText(size)} — files up to 4 MiB are supported for now.`;
}

/** The emoji picker's columns, as its style lays them out. */
export const EMOJI_COLUMNS = 8;

/** Where a key moves the focus in the picker's grid of `count` from `at`, or null for a key
 * that does not move it. */
export function menuStep(key: string, at: number, count: number): number | null {
  const from = at < 0 ? 0 : at;
  const moves: Record<string, number> = { ArrowRight: from + 1, ArrowLeft: from - 1, ArrowDown: from + EMOJI_COLUMNS, ArrowUp: from - EMOJI_COLUMNS, Home: 0, End: count - 1 };
  if (!Object.hasOwn(moves, key)) return null;
  return Math.min(count - 1, Math.max(0, moves[key]!));
}

/** The draft with text put in at a selection (at the end when there is none, or it no longer
 * fits the draft), and where the caret goes after it. */
export function insertAt(draft: string, text: string, at: { start: number; end: number } | null): { next: string; caret: number } {
  const valid = at !== null && at.start >= 0 && at.start <= at.end && at.end <= draft.length;
  const start = valid ? at.start : draft.length;
  const end = valid ? at.end : draft.length;
  return { next: draft.slice(0, start) + text + draft.slice(end), caret: start + text.length };
}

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
  const [attaching, setAttaching] = useState(false);
  const [attachError, setAttachError] = useState<string | null>(null);
  const [emojiOpen, setEmojiOpen] = useState(false);
  const fileRef = useRef<HTMLInputElement>(null);
  const emojiRef = useRef<HTMLDivElement>(null);
  const toggleRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement | null>(null);
  const textRef = useRef<HTMLTextAreaElement>(null);
  // After an emoji is picked: the caret's place once the draft holding it is drawn.
  const caretAt = useRef<number | null>(null);

  // The open picker takes the focus on its first emoji, so it is used from the keyboard alike.
  useEffect(() => {
    if (emojiOpen) menuRef.current?.querySelector<HTMLButtonElement>("button")?.focus();
  }, [emojiOpen]);

  // Picking an emoji leaves the person where they were typing, just after the emoji.
  useLayoutEffect(() => {
    const at = caretAt.current;
    const box = textRef.current;
    if (at === null || !box || box.value.length < at) return;
    caretAt.current = null;
    box.focus();
    box.setSelectionRange(at, at);
  }, [thread.draft]);

  // The open picker closes on Escape and on a press anywhere outside it; that press still does
  // what it was for (a click in the message field places the caret at once).
  useEffect(() => {
    if (!emojiOpen) return;
    const onPointer = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!emojiRef.current?.contains(target) && !menuRef.current?.contains(target)) setEmojiOpen(false);
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      setEmojiOpen(false);
      // From the keyboard the person goes back to where they opened it from.
      if (menuRef.current?.contains(document.activeElement)) toggleRef.current?.focus();
    };
    document.addEventListener("pointerdown", onPointer, true);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [emojiOpen]);

  // Where the caret (or the selection) stood when the picker took the focus: the emoji goes
  // there, replacing what was selected, not at the end of the draft.
  // A box the person never placed the caret in takes it at the end.
  const selection = useRef<{ start: number; end: number } | null>(null);
  const noteSelection = () => {
    const box = textRef.current;
    if (box) selection.current = { start: box.selectionStart, end: box.selectionEnd };
  };
  const keepSelection = () => {
    if (document.activeElement === textRef.current) noteSelection();
  };
  function pick(emoji: string) {
    const { next, caret } = insertAt(thread.draft, emoji, selection.current);
    caretAt.current = caret;
    setAttachError(null);
    thread.setDraft(next);
    setEmojiOpen(false);
  }

  // Arrows move through the picker's grid, Home and End to its ends; Enter or Space picks.
  const moveInMenu = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = Array.from(e.currentTarget.querySelectorAll<HTMLButtonElement>("button"));
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const to = menuStep(e.key, at, items.length);
    if (to === null) return;
    e.preventDefault();
    items[to]?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      setAttachError(null);
      thread.send();
    }
  };

  async function onFile(e: ChangeEvent<HTMLInputElement>) {
    const input = e.currentTarget;
    const file = input.files?.[0];
    // Emptied at once so that picking the same file again fires another change.
    input.value = "";
    if (!file || !onAttach) return;
    setAttachError(null);
    if (file.size > MAX_ATTACHMENT_BYTES) {
      setAttachError(tooLargeText(file.name, file.size));
      return;
    }
    setAttaching(true);
    try {
      const dataB64 = await readFileAsBase64(file);
      await onAttach({ name: file.name, mime: file.type || "application/octet-stream", dataB64 });
    } catch (err) {
      setAttachError(err instanceof Error ? err.message : displayedError(err));
    } finally {
      setAttaching(false);
    }
  }

  return (
    <div className={styles.wrap} data-mobile={mobile ? "true" : undefined}>
      {emojiOpen && (
        // Outside the input row, which clips what overflows it: the menu sits above the composer.
        <div
          className={styles.emojiPop}
          role="menu"
          aria-label="Emoji"
          ref={(el) => {
            menuRef.current = el;
          }}
          onKeyDown={moveInMenu}
        >
          {composerEmoji.map((emoji, i) => (
            <button
              key={emoji}
              type="button"
              role="menuitem"
              tabIndex={i === 0 ? 0 : -1}
              className={styles.emojiItem}
              onClick={() => pick(emoji)}
            >
              {emoji}
            </button>
          ))}
        </div>
      )}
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
            // A failed attach is news until the person does the next thing here.
            setAttachError(null);
            thread.setDraft(e.target.value);
          }}
          dir="auto"
          onKeyDown={onKeyDown}
          onSelect={noteSelection}
          onBlur={noteSelection}
          placeholder={composerPlaceholder(v, thread.draftMentionsAi === true)}
          aria-label="Message"
        />
        {thread.draft === "" && canSend && <span className={`${styles.idleCursor} blink`} aria-hidden="true" />}
        <div className={`${styles.emojiCell} ${styles.emojiWrap}`} ref={emojiRef}>
          <button
            type="button"
            ref={toggleRef}
            className={styles.attachBtn}
            data-tip="Emoji"
            aria-label="Insert emoji"
            aria-expanded={emojiOpen}
            aria-haspopup="menu"
            disabled={!canSend}
            onPointerDown={keepSelection}
            onClick={() => {
              if (!emojiOpen) keepSelection();
              setEmojiOpen((o) => !o);
            }}
          >
            <EmojiIcon />
          </button>
        </div>
        <div className={styles.attachCell}>
          {noFiles !== undefined ? null : onAttach ? (
            <>
              <input ref={fileRef} type="file" hidden onChange={(e) => void onFile(e)} data-testid="attach-input" />
              <button
                type="button"
                className={styles.attachBtn}
                data-tip="Attach a file (≤4 MiB, end-to-end encrypted)"
                aria-label="Attach a file (up to 4 MiB, end-to-end encrypted)"
                disabled={attaching || !canSend}
                onClick={() => fileRef.current?.click()}
              >
                <AttachIcon />
              </button>
            </>
          ) : (
            <button
              type="button"
              className={styles.attachBtn}
              data-tip="Encrypted attachments"
              aria-label="Open encrypted attachments"
              onClick={() => onOpenPanel("attachments")}
            >
              <AttachIcon />
            </button>
          )}
        </div>
        <div className={styles.sendCell}>
          <button
            type="button"
            className={styles.sendBtn}
            data-cansend={canSend ? "true" : undefined}
            disabled={!canSend}
            title={canSend ? "Send (Enter)" : gloss}
            aria-label={canSend ? "Send message" : "Sending blocked"}
            onClick={() => {
              setAttachError(null);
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
          {attaching && "attaching…"}
          {attachError && <span style={{ color: toneVar("bad") }}>{attachError}</span>}
        </span>
        <span className={styles.sendHint}>Enter send</span>
      </div>
    </div>
  );
}
