// Builds a group from existing one-to-one conversations; the controller decides what is allowed.
import { useState } from "react";
import { displayedError } from "../../api/errors";
import type { ControllerStore } from "../../store/controllerStore";
import styles from "./Dialog.module.css";
import { DialogFrame } from "./DialogFrame";

export const GROUP_NAME_MAX = 48;
export const GROUP_MEMBER_MAX = 15;

export interface NewGroupDialogProps {
  controller: Pick<ControllerStore, "createGroup">;
  candidates: ReadonlyArray<{ id: string; name: string }>;
  onClose: () => void;
  onCreated: () => void;
}

export function NewGroupDialog({ controller, candidates, onClose, onCreated }: NewGroupDialogProps) {
  const [name, setName] = useState("");
  const [picked, setPicked] = useState<string[]>([]);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const toggle = (id: string) =>
    setPicked((list) => (list.includes(id) ? list.filter((p) => p !== id) : list.length < GROUP_MEMBER_MAX ? [...list, id] : list));

  async function create() {
    setCreating(true);
    setError(null);
    try {
      await controller.createGroup(name.trim(), picked);
      onCreated();
    } catch (e) {
      setError(e instanceof Error ? e.message : displayedError(e));
      setCreating(false);
    }
  }

  const full = picked.length >= GROUP_MEMBER_MAX;
  return (
    <DialogFrame title="New group" onClose={onClose}>
      <div>
        <div className={styles.heading}>Group name</div>
        <input
          className={styles.input}
          value={name}
          maxLength={GROUP_NAME_MAX}
          placeholder="e.g. weekend plans"
          aria-label="Group name"
          autoFocus
          onChange={(e) => setName(e.target.value.slice(0, GROUP_NAME_MAX))}
        />
      </div>
      <div>
        <div className={styles.heading} style={{ display: "flex" }}>
          <span style={{ flex: 1 }}>Members</span>
          <span>{picked.length + "/" + GROUP_MEMBER_MAX}</span>
        </div>
        {candidates.length === 0 ? (
          <div className={styles.emptyBox}>
            No 1:1 conversations yet. Groups are built from people you already added — connect with a contact first.
          </div>
        ) : (
          <div className={styles.members}>
            {candidates.map((c) => {
              const on = picked.includes(c.id);
              const blocked = full && !on;
              return (
                <label key={c.id} className={styles.member} data-dim={blocked ? "true" : undefined}>
                  <input type="checkbox" checked={on} disabled={blocked || creating} onChange={() => toggle(c.id)} />
                  <span className={styles.memberName}>{c.name}</span>
                </label>
              );
            })}
          </div>
        )}
        <p className={styles.note}>
          Members must already be contacts. Invitations are end-to-end encrypted; people join when their app answers, and those who have not added you yet join once they do.
        </p>
      </div>
      {error && (
        <div className={styles.error} role="alert">
          {error}
        </div>
      )}
      <div className={styles.buttons}>
        <button type="button" className={styles.button} disabled={creating} onClick={onClose}>
          Cancel
        </button>
        <button
          type="button"
          className={styles.button}
          data-primary="true"
          disabled={creating || !name.trim() || picked.length === 0}
          onClick={() => void create()}
        >
          {creating ? "Creating…" : "Create group"}
        </button>
      </div>
    </DialogFrame>
  );
}
