// The composer's emoji menu: the button beside the message field, the grid it opens above the
// composer, and where a picked emoji goes in the draft.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { EmojiIcon } from "../../ui/icons";
import styles from "./Composer.module.css";

export const composerEmoji: readonly string[] = [
  "👍", "❤️", "😂", "🎉", "🔥", "🙏", "👀", "✅", "💯", "😊", "🤔", "😍",
  "😎", "🚀", "💪", "✨", "👏", "🙌", "😢", "😮", "🥳", "🤝", "😅", "🤙",
];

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

export interface EmojiPicker {
  open: boolean;
  /** The cell of the button that opens the menu, and the button itself. */
  cellRef: RefObject<HTMLDivElement | null>;
  toggleRef: RefObject<HTMLButtonElement | null>;
  menuRef: RefObject<HTMLDivElement | null>;
  /** The message field's select and blur: where an emoji picked next goes. */
  noteSelection(): void;
  /** Notes the selection only while the message field has the focus. */
  keepSelection(): void;
  toggle(): void;
  pick(emoji: string): void;
}

/** The menu's state for the message field `textRef` holding `draft`; a picked emoji is handed
 * to `put` as the whole next draft. */
export function useEmojiPicker(draft: string, textRef: RefObject<HTMLTextAreaElement | null>, put: (next: string) => void): EmojiPicker {
  const [open, setOpen] = useState(false);
  const cellRef = useRef<HTMLDivElement>(null);
  const toggleRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement | null>(null);
  // After an emoji is picked: the caret's place once the draft holding it is drawn.
  const caretAt = useRef<number | null>(null);

  // The open picker takes the focus on its first emoji, so it is used from the keyboard alike.
  useEffect(() => {
    if (open) menuRef.current?.querySelector<HTMLButtonElement>("button")?.focus();
  }, [open]);

  // Picking an emoji leaves the person where they were typing, just after the emoji.
  useLayoutEffect(() => {
    const at = caretAt.current;
    const box = textRef.current;
    if (at === null || !box || box.value.length < at) return;
    caretAt.current = null;
    box.focus();
    box.setSelectionRange(at, at);
  }, [draft, textRef]);

  // The open picker closes on Escape and on a press anywhere outside it; that press still does
  // what it was for (a click in the message field places the caret at once).
  useEffect(() => {
    if (!open) return;
    const onPointer = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!cellRef.current?.contains(target) && !menuRef.current?.contains(target)) setOpen(false);
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      setOpen(false);
      // From the keyboard the person goes back to where they opened it from.
      if (menuRef.current?.contains(document.activeElement)) toggleRef.current?.focus();
    };
    document.addEventListener("pointerdown", onPointer, true);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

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
  return {
    open,
    cellRef,
    toggleRef,
    menuRef,
    noteSelection,
    keepSelection,
    toggle() {
      if (!open) keepSelection();
      setOpen((o) => !o);
    },
    pick(emoji: string) {
      const { next, caret } = insertAt(draft, emoji, selection.current);
      caretAt.current = caret;
      put(next);
      setOpen(false);
    },
  };
}

/** The open menu, drawn above the composer. */
export function EmojiMenu({ picker }: { picker: EmojiPicker }) {
  // Arrows move through the picker's grid, Home and End to its ends; Enter or Space picks.
  const moveInMenu = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = Array.from(e.currentTarget.querySelectorAll<HTMLButtonElement>("button"));
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const to = menuStep(e.key, at, items.length);
    if (to === null) return;
    e.preventDefault();
    items[to]?.focus();
  };
  if (!picker.open) return null;
  return (
    // Outside the input row, which clips what overflows it: the menu sits above the composer.
    <div className={styles.emojiPop} role="menu" aria-label="Emoji" ref={picker.menuRef} onKeyDown={moveInMenu}>
      {composerEmoji.map((emoji, i) => (
        <button key={emoji} type="button" role="menuitem" tabIndex={i === 0 ? 0 : -1} className={styles.emojiItem} onClick={() => picker.pick(emoji)}>
          {emoji}
        </button>
      ))}
    </div>
  );
}

/** The button in the input row that opens and closes the menu. */
export function EmojiToggle({ picker, disabled }: { picker: EmojiPicker; disabled: boolean }) {
  return (
    <div className={`${styles.emojiCell} ${styles.emojiWrap}`} ref={picker.cellRef}>
      <button
        type="button"
        ref={picker.toggleRef}
        className={styles.attachBtn}
        data-tip="Emoji"
        aria-label="Insert emoji"
        aria-expanded={picker.open}
        aria-haspopup="menu"
        disabled={disabled}
        onPointerDown={picker.keepSelection}
        onClick={picker.toggle}
      >
        <EmojiIcon />
      </button>
    </div>
  );
}
