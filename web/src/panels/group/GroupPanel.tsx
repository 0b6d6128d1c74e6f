// An open group as the core knows it, and the one membership action the user has: leave it,
// close it for everyone (its creator), or remove it once it is closed.
import { useState } from "react";
import type { GroupMeta } from "../../api/types";
import { conversationPerson, senderPerson } from "../../display/persons";
import type { ControllerStore } from "../../store/controllerStore";
import { Avatar } from "../../ui/Avatar";
import { BulletLine, GhostButton, PanelFrame, PanelSection, ScopeTile, StatusRow } from "../../ui/panelKit/PanelKit";
import kit from "../../ui/panelKit/panelKit.module.css";
import { toneColor } from "../../ui/tones";

export const GROUP_MEMBER_CAP = 16;

export interface GroupPanelProps {
  mobile: boolean;
  onClose: () => void;
  controller: Pick<ControllerStore, "leaveGroup">;
  group: GroupMeta;
  groupId: string;
  aliases: Record<string, string>;
  accountId: string | null;
}

/** The labels of the membership action, before and while confirming. */
export function groupActionLabels(group: Pick<GroupMeta, "ended">, iAmCreator: boolean): { action: string; confirm: string } {
  if (group.ended) return { action: "Remove group", confirm: "Remove — confirm" };
  return iAmCreator
    ? { action: "Close group for everyone", confirm: "Close for everyone — confirm" }
    : { action: "Leave group", confirm: "Leave — confirm" };
}

/** What holds an invitee back, as far as this account knows it: one who never wrote to it may
 * not have added it, and its invitation then waits on their side until they do. */
export function inviteeStatus(group: Pick<GroupMeta, "unheard">, id: string): string {
  return (group.unheard ?? []).includes(id)
    ? INVITEE_NOT_ADDED
    : "invited — waiting for their app to answer";
}

export const INVITEE_NOT_ADDED = "has not written back yet — they join once they add you";

export function GroupPanel({ mobile, onClose, controller, group, groupId, aliases, accountId }: GroupPanelProps) {
  const [confirming, setConfirming] = useState(false);
  const [working, setWorking] = useState(false);
  const iAmCreator = accountId !== null && accountId === group.creator;
  const labels = groupActionLabels(group, iAmCreator);
  const pending = group.pending.length;

  async function confirm() {
    if (working) return;
    setWorking(true);
    try {
      await controller.leaveGroup(groupId);
    } finally {
      // A refusal is shown by the store's banner; the panel closes either way.
      onClose();
    }
  }

  const footer = confirming ? (
    <>
      <GhostButton onClick={() => setConfirming(false)}>Cancel</GhostButton>
      <GhostButton danger onClick={() => void confirm()}>
        {working ? "Working…" : labels.confirm}
      </GhostButton>
    </>
  ) : (
    <>
      <GhostButton onClick={onClose}>Done</GhostButton>
      <GhostButton danger onClick={() => setConfirming(true)}>
        {labels.action}
      </GhostButton>
    </>
  );

  return (
    <PanelFrame mobile={mobile} onClose={onClose} eyebrow="Group" title={conversationPerson(groupId, null, group.name).name} footer={footer}>
      {group.ended ? (
        <StatusRow tone="bad" label="Group closed" sub="closed by its creator — no new messages" />
      ) : (
        <StatusRow tone="ok" label="Group active" sub="real MLS group · creator-administered" />
      )}
      <PanelSection kicker="At a glance">
        <div className={kit.featureGrid3}>
          <ScopeTile label="Members" value={group.members.length + "/" + GROUP_MEMBER_CAP} tone="ok" note="cap incl. you" />
          <ScopeTile
            label="Invited"
            value={String(pending)}
            tone={pending > 0 ? "warn" : undefined}
            note={pending > 0 ? "waiting to join" : "none waiting"}
          />
          <ScopeTile
            label="Status"
            value={group.ended ? "closed" : "open"}
            tone={group.ended ? "bad" : "ok"}
            note={iAmCreator ? "you administer it" : "creator administers"}
          />
        </div>
      </PanelSection>
      <PanelSection kicker="Members">
        <div className={kit.colGap}>
          {group.members.map((id) => {
            const person = senderPerson(id, aliases);
            const creator = id === group.creator;
            return (
              <div key={"m" + id} className={kit.deviceRow} data-member={id}>
                <Avatar person={person} size={26} />
                <div style={{ flex: 1, minWidth: 0 }}>
                  <div className={kit.rowLabel}>
                    {creator && (
                      <span data-tip="Group creator" aria-label="Group creator" role="img">
                        👑{" "}
                      </span>
                    )}
                    {person.name}
                    {accountId !== null && id === accountId && (
                      <span className={kit.tag} style={{ marginLeft: 6, color: "var(--vl-muted)" }}>
                        you
                      </span>
                    )}
                  </div>
                  <div className={kit.rowSub}>{creator ? "creator · admits joins, processes leaves, can close" : "member"}</div>
                </div>
                <span className={kit.tag} style={{ color: toneColor("ok") }}>
                  in
                </span>
              </div>
            );
          })}
          {group.pending.map((id) => {
            const person = senderPerson(id, aliases);
            return (
              <div key={"p" + id} className={kit.deviceRow} style={{ opacity: 0.75 }} data-invitee={id}>
                <Avatar person={person} size={26} />
                <div style={{ flex: 1, minWidth: 0 }}>
                  <div className={kit.rowLabel}>{person.name}</div>
                  <div className={kit.rowSub}>{inviteeStatus(group, id)}</div>
                </div>
                <span className={kit.tag} style={{ color: toneColor("warn") }}>
                  invited
                </span>
              </div>
            );
          })}
        </div>
      </PanelSection>
      <PanelSection kicker="What protects this group">
        <BulletLine tone="ok">
          Real MLS encryption: every membership change rotates the group key, so someone who leaves loses access to everything sent afterwards.
        </BulletLine>
        <BulletLine tone="warn">
          Classical, not post-quantum (v1): the published PQ-MLS provider currently pins dependencies with open security advisories, so Velsora ships audited classical MLS instead of claiming fake PQ.
        </BulletLine>
        <BulletLine tone="ok">
          Invitations and messages travel inside the existing sealed 1:1 channels — the relay sees only ciphertext and gains no new surface.
        </BulletLine>
        <BulletLine tone="muted">
          Creator-administered (v1): the creator admits joins, processes leaves, and is the only one who can close the group. If the creator is offline, joins and leaves queue.
        </BulletLine>
        <BulletLine tone="muted">
          16-member cap: one group message is one ciphertext fanned out per member, so the relay (which reads nothing) can still observe the fan-out timing pattern. The cap keeps that honest.
        </BulletLine>
      </PanelSection>
    </PanelFrame>
  );
}
