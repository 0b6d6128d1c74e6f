// Per-conversation settings: safety number, disappearing timer, and the manage actions. Every
// action is a store call that is not awaited; refusals show in the thread's banner.
import { useEffect, useState, type ReactNode } from "react";
import type { GroupMeta } from "../../api/types";
import type { Person } from "../../display/persons";
import type { ControllerStore } from "../../store/controllerStore";
import styles from "./Dialog.module.css";
import { DialogFrame } from "./DialogFrame";

export const TIMER_CHOICES: ReadonlyArray<{ label: string; secs: number }> = [
  { label: "Off", secs: 0 },
  { label: "1h", secs: 3_600 },
  { label: "1d", secs: 86_400 },
  { label: "1w", secs: 604_800 },
];

type SettingsStore = Pick<
  ControllerStore,
  "safetyNumber" | "setVerified" | "setDisappearing" | "mute" | "unmute" | "clearHistory" | "block" | "unblock" | "leaveGroup" | "deleteConversation" | "deleteForEveryone"
>;

export interface ConversationSettingsDialogProps {
  controller: SettingsStore;
  peer: string;
  person: Person;
  muted: boolean;
  blocked: boolean;
  /** Whether the person marked this contact verified. */
  verified?: boolean;
  pinned: boolean;
  onPin: (on: boolean) => void;
  disappearingSecs: number;
  onClose: () => void;
  group: GroupMeta | null;
  isCreator: boolean;
}

type Step = "" | "leave" | "me" | "everyone" | "block";

function Action({ main, sub, tone, onClick }: { main: string; sub: string; tone?: "danger" | "solid"; onClick: () => void }) {
  return (
    <button type="button" className={styles.action} data-tone={tone} onClick={onClick}>
      {main} <span className={styles.sub}>{"· " + sub}</span>
    </button>
  );
}

function Section({ heading, children }: { heading: ReactNode; children: ReactNode }) {
  return (
    <div>
      <div className={styles.heading}>{heading}</div>
      {children}
    </div>
  );
}

export function ConversationSettingsDialog(props: ConversationSettingsDialogProps) {
  const { controller, peer, person, group, onClose } = props;
  const isGroup = group !== null;
  const [safety, setSafety] = useState<string | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [step, setStep] = useState<Step>("");
  const [timer, setTimer] = useState(props.disappearingSecs);

  useEffect(() => {
    if (isGroup) return;
    let live = true;
    void controller.safetyNumber(peer).then((answer) => {
      if (!live) return;
      // a reply without digits must not leave "Computing…" up for good
      if (answer && typeof answer.grouped === "string" && answer.grouped !== "") setSafety(answer.grouped);
      else setUnavailable(true);
    });
    return () => {
      live = false;
    };
    // asked once per opening; a late answer after closing is dropped
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const act = (work: () => unknown) => () => {
    void work();
    onClose();
  };

  const leaveText = group?.ended
    ? { main: "Remove group", sub: "it is already closed; drop it from your list", confirm: "Remove group — confirm" }
    : props.isCreator
      ? { main: "Close group", sub: "you created it — closing ends it for everyone", confirm: "Close for everyone — confirm" }
      : { main: "Leave group", sub: "stop receiving; others keep the group", confirm: "Leave group — confirm" };

  const unpin = () => {
    if (props.pinned) props.onPin(false);
  };

  const confirm: Record<Exclude<Step, "">, { text: string; run: () => unknown }> = {
    leave: { text: leaveText.confirm, run: () => controller.leaveGroup(peer) },
    // A pin belongs to the conversation: one that comes back after a delete starts unpinned.
    me: { text: "Delete for me — confirm", run: () => controller.deleteConversation(peer).then(unpin) },
    everyone: { text: "Delete for everyone — confirm", run: () => controller.deleteForEveryone(peer).then(unpin) },
    block: { text: "Block " + person.name + " — confirm", run: () => controller.block(peer) },
  };

  return (
    <DialogFrame title={(isGroup ? "Group" : "Conversation") + " · " + person.name} onClose={onClose}>
      {!isGroup && (
        <Section heading="Safety number">
          <div className={styles.safety}>{safety ?? (unavailable ? "Unavailable — add this contact first." : "Computing…")}</div>
          {/* The mark sits by the digits it attests to: compare, then record it here. */}
          <div className={styles.verifyRow}>
            {props.verified ? (
              <>
                <span className={styles.verifiedMark}>✓ Verified</span>
                <button type="button" className={styles.verifyBtn} onClick={() => void controller.setVerified(peer, false)}>
                  Remove verification
                </button>
              </>
            ) : (
              <button type="button" className={styles.verifyBtn} data-tone="primary" disabled={safety === null} onClick={() => void controller.setVerified(peer, true)}>
                Mark as verified
              </button>
            )}
          </div>
          <p className={styles.note}>
            Compare these digits with {person.name} <b>in person</b> or over a call you recognize. If they match on both devices, no one is in the middle — this is the backstop that makes any way of connecting safe, even if a code was shared over an insecure channel.
          </p>
        </Section>
      )}
      <Section heading={"Disappearing messages" + (isGroup ? " · this device only" : "")}>
        <div className={styles.timers}>
          {TIMER_CHOICES.map((choice) => (
            <button
              key={choice.secs}
              type="button"
              className={styles.timer}
              data-active={timer === choice.secs ? "true" : undefined}
              aria-pressed={timer === choice.secs}
              onClick={() => {
                setTimer(choice.secs);
                void controller.setDisappearing(peer, choice.secs);
              }}
            >
              {choice.label}
            </button>
          ))}
        </div>
        {isGroup ? (
          <p className={styles.note}>
            For groups (v1) the timer applies on <b>this device only</b> — it is not yet propagated to the other members. Timer propagation is a 1:1 feature for now.
          </p>
        ) : (
          <p className={styles.note}>
            When on, messages auto-delete on <b>both</b> sides after the chosen time (applies going forward). The peer is told the timer over the encrypted channel.
          </p>
        )}
      </Section>
      <Section heading="Manage">
        {props.pinned ? (
          <Action main="Unpin conversation" sub="back to normal order" onClick={act(() => props.onPin(false))} />
        ) : (
          <Action main="Pin conversation" sub="keep it at the top of the list" onClick={act(() => props.onPin(true))} />
        )}
        {props.muted ? (
          <Action main="Unmute conversation" sub="notifications on" onClick={act(() => controller.unmute(peer))} />
        ) : (
          <Action main="Mute conversation" sub="silence notifications" onClick={act(() => controller.mute(peer))} />
        )}
        <Action main="Clear chat history" sub={isGroup ? "on this device · keeps the group" : "keeps the contact"} onClick={act(() => controller.clearHistory(peer))} />
        {!isGroup &&
          (props.blocked ? (
            <Action main="Unblock contact" sub="restore send + receive" onClick={act(() => controller.unblock(peer))} />
          ) : (
            step === "" && <Action main="Block contact" sub="refuse + drop their messages" tone="danger" onClick={() => setStep("block")} />
          ))}
        {step === "" ? (
          isGroup ? (
            <Action main={leaveText.main} sub={leaveText.sub} tone="danger" onClick={() => setStep("leave")} />
          ) : (
            <>
              <Action main="Delete conversation" sub="for me, on this device" tone="danger" onClick={() => setStep("me")} />
              <Action main="Delete for everyone" sub="wipes it on their device too" tone="danger" onClick={() => setStep("everyone")} />
            </>
          )
        ) : (
          <>
            {step === "block" && (
              <p className={styles.note} role="note">
                Nothing you write reaches them and what they send is dropped, without them being told. You can unblock them here later.
              </p>
            )}
            <button type="button" className={styles.action} data-tone="solid" onClick={act(confirm[step].run)}>
              {confirm[step].text}
            </button>
            <button type="button" className={styles.action} onClick={() => setStep("")}>
              Cancel
            </button>
          </>
        )}
      </Section>
    </DialogFrame>
  );
}
