// What an opened link asks, before anything is done: the account it would add (its short id and
// its whole id as a fingerprint to compare), with Add and Cancel; a link that is no invite, or
// this account's own, says so.
import { abbreviateLongId } from "../../display/ids";
import { conversationPerson } from "../../display/persons";
import { Avatar } from "../../ui/Avatar";
import styles from "../dialogs/Dialog.module.css";
import { DialogFrame } from "../dialogs/DialogFrame";
import type { AddLinks } from "./useAddLinks";

export const NOT_AN_INVITE = "This link is not a Velsora invite, so nothing was added. An invite link ends in /add/ and a 64-character account id.";
export const OWN_INVITE = "This is your own invite link — share it with someone else for them to add you.";

/** An id as groups of four, to read out and compare. */
export function fingerprintOf(id: string): string {
  return (id.match(/.{1,4}/g) ?? []).join(" ");
}

/** A link as shown: at most 120 characters of it. */
function shownLink(link: string): string {
  const chars = [...link.trim()];
  return chars.length > 120 ? chars.slice(0, 120).join("") + "…" : chars.join("");
}

export function AddLinkDialog({ links, ownId, ready }: { links: AddLinks; ownId: string | null; ready: boolean }) {
  const link = links.current;
  if (link === null) return null;
  if (link.kind === "invalid" || link.id === ownId) {
    const own = link.kind === "add";
    return (
      <DialogFrame title={own ? "Your own invite link" : "Not an invite link"} onClose={links.dismiss}>
        <p className={styles.note} role="status">
          {own ? OWN_INVITE : NOT_AN_INVITE}
        </p>
        {!own && (
          <div className={styles.safety} dir="ltr">
            {shownLink(link.link)}
          </div>
        )}
        <div className={styles.buttons}>
          <button type="button" className={styles.button} data-primary="" onClick={links.dismiss}>
            OK
          </button>
        </div>
      </DialogFrame>
    );
  }
  const person = conversationPerson(link.id);
  return (
    <DialogFrame title="Add this account?" onClose={links.dismiss}>
      <div className={styles.member}>
        <Avatar person={person} size={36} />
        <span className="mono" aria-label="Short id">
          {abbreviateLongId(link.id)}
        </span>
      </div>
      <div>
        <div className={styles.heading}>Account fingerprint</div>
        <div className={styles.safety} dir="ltr" aria-label="Account fingerprint">
          {fingerprintOf(link.id)}
        </div>
      </div>
      <p className={styles.note}>
        A link asks to add this account to your contacts. Add it only if you expect it, and compare the fingerprint with the one the other person sees: nothing is added until you choose Add.
      </p>
      {links.error && (
        <div className={styles.error} role="alert">
          {links.error}
        </div>
      )}
      <div className={styles.buttons}>
        <button type="button" className={styles.button} onClick={links.dismiss}>
          Cancel
        </button>
        <button type="button" className={styles.button} data-primary="" disabled={!ready || links.adding} onClick={links.add}>
          {links.adding ? "Adding…" : "Add"}
        </button>
      </div>
    </DialogFrame>
  );
}
