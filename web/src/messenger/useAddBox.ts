// The add boxes of the rail and the start card: what was typed in each and what the last try said
// (by the field it was typed in, never in the other box nor in whichever conversation is open) and, where a username changed
// hands, the offer to add the new account deliberately. What was typed stays until an add works,
// so that a code with one wrong character is mended, not typed again.
import { useState } from "react";
import { displayedError, failureCode } from "../api/errors";
import { extractAccountId } from "../display/ids";
import type { ConnectionPrefs } from "../panels/connection/connectionPrefs";
import { TOFU_WARNING } from "../panels/connection/ConnectionsPanel";
import type { ControllerStore } from "../store/controllerStore";
import { addFailureText, isNameChangedHands, type AddMethod } from "../display/addErrors";
import type { AddNoticeView } from "./AddNoticeLine";
import { addActionFor } from "./rail/railRules";

export type AddField = "rail" | "start";

export interface AddNotice {
  field: AddField;
  text: string;
  /** The username that now names another account, which the person may add after all. */
  rebound?: string;
}

type AddStore = Pick<ControllerStore, "openLink" | "addByPairing" | "addByUsername">;

export function useAddBox(controller: AddStore, prefs: Pick<ConnectionPrefs, "link" | "pairing" | "username">, after: { opened: () => void; acceptedNew: () => void }) {
  const [texts, setTexts] = useState<Record<AddField, string>>({ rail: "", start: "" });
  const setTextOf = (field: AddField, t: string) => setTexts((all) => ({ ...all, [field]: t }));
  const [notice, setNotice] = useState<AddNotice | null>(null);
  const [adding, setAdding] = useState(0);

  const run = (field: AddField, method: AddMethod, work: Promise<unknown>, onDone: () => void, rebound?: string) => {
    setAdding((n) => n + 1);
    work
      .then(() => {
        onDone();
        after.opened();
      })
      .catch((e: unknown) => {
        const error = e instanceof Error ? e.message : displayedError(e);
        const offer = rebound !== undefined && isNameChangedHands(error) ? { rebound } : {};
        setNotice({ field, text: addFailureText(error, failureCode(e), method), ...offer });
      })
      .finally(() => setAdding((n) => n - 1));
  };

  function submit(field: AddField) {
    const action = addActionFor(texts[field], prefs);
    if (action.kind === "none") return;
    if (action.kind === "notice") return setNotice({ field, text: action.text });
    setNotice(null);
    const clear = () => setTextOf(field, "");
    if (action.kind === "link") {
      const id = extractAccountId(action.text);
      if (id === null) return setNotice({ field, text: "That is not a valid account id or invite link." });
      run(field, "id", controller.openLink(id), clear);
    } else if (action.kind === "pairing") {
      run(field, "pairing", controller.addByPairing(action.code), clear);
    } else {
      const work = controller.addByUsername(action.name).then((answer) => {
        if (answer.tofu) setNotice({ field: "rail", text: TOFU_WARNING });
      });
      run(field, "username", work, clear, action.name);
    }
  }

  /** Adds the account a username names now, after the person was told it changed hands. */
  function acceptNewAccount() {
    const name = notice?.rebound;
    if (notice === null || name === undefined) return;
    const field = notice.field;
    setNotice(null);
    run(field, "username", controller.addByUsername(name, true), () => {
      setTextOf(field, "");
      after.acceptedNew();
    });
  }

  return {
    /** What is typed in one field. */
    textOf: (field: AddField) => texts[field],
    /** Typing starts a new try in that field: what the last one said there goes. */
    setText: (field: AddField, t: string) => {
      setTextOf(field, t);
      setNotice((n) => (n?.field === field ? null : n));
    },
    notice,
    /** What the last try said under one field, with the offer to add a name's new account. */
    noticeFor: (field: AddField): AddNoticeView | null =>
      notice?.field === field ? { text: notice.text, ...(notice.rebound !== undefined ? { onAcceptNew: acceptNewAccount } : {}) } : null,
    adding: adding > 0,
    submit,
    acceptNewAccount,
    clearNotice: () => setNotice(null),
    /** The first-use warning belongs to the conversation it opened: leaving that ends it. */
    clearTofu: () => setNotice((n) => (n?.text === TOFU_WARNING ? null : n)),
  };
}
