// The user's own profile: picture, name, status and avatar colour, kept in this device's storage.
// Every change is handed whole to the window's setter, which stores it at once.
import { useRef } from "react";
import { AVATAR_HUES, resizeAvatar, type Profile } from "../../page/preferences";
import { InspectorRow } from "../../conversation/InspectorRow/InspectorRow";
import styles from "./settings.module.css";
import card from "../../conversation/InspectorRow/InspectorRow.module.css";
import { Avatar } from "../../ui/Avatar";
import { CopyField } from "./CopyField";
import { customColourValue, hueColour, profilePerson, profileTag, withHue, withoutAvatar } from "./profile";

export function ProfileHead({ profile }: { profile: Profile }) {
  const person = profilePerson(profile);
  return (
    <div className={styles.profileHead}>
      <Avatar person={person} size={54} />
      <div className={styles.profileName}>{person.name}</div>
      <div className={styles.profileTag}>{profileTag(profile)}</div>
    </div>
  );
}

export function CustomiseCard({ profile, setProfile }: { profile: Profile; setProfile: (p: Profile) => void }) {
  const person = profilePerson(profile);
  const picker = useRef<HTMLInputElement>(null);
  // Decoding a picture takes a while; what was typed meanwhile must survive its arrival.
  const latest = useRef(profile);
  latest.current = profile;

  async function pick(input: HTMLInputElement) {
    const file = input.files?.[0];
    // Cleared at once so that picking the same file again is a change too.
    input.value = "";
    if (!file) return;
    const avatar = await resizeAvatar(file);
    if (avatar) setProfile({ ...latest.current, avatar });
  }

  return (
    <div className={card.card}>
      <div className={card.cardKicker}>customise your profile</div>
      <div className={styles.profileEdit}>
        <div className={`mono ${card.fieldLabel}`}>profile picture</div>
        <div className={styles.avatarEditRow}>
          <Avatar person={person} size={48} />
          <button type="button" className={styles.uploadBtn} onClick={() => picker.current?.click()}>
            {profile.avatar ? "Change photo" : "Upload photo"}
          </button>
          <input ref={picker} type="file" accept="image/*" hidden aria-label="Profile picture file" onChange={(e) => void pick(e.currentTarget)} />
          {profile.avatar && (
            <button type="button" className={styles.removeBtn} onClick={() => setProfile(withoutAvatar(profile))}>
              Remove
            </button>
          )}
        </div>
        <div className={`mono ${card.fieldLabel}`}>display name</div>
        <input
          className={styles.profileInput}
          value={profile.name}
          maxLength={40}
          placeholder="Your name"
          aria-label="display name"
          onChange={(e) => setProfile({ ...profile, name: e.target.value })}
        />
        <div className={`mono ${card.fieldLabel}`}>status</div>
        <input
          className={styles.profileInput}
          value={profile.status}
          maxLength={80}
          placeholder="What's your status?"
          aria-label="status"
          onChange={(e) => setProfile({ ...profile, status: e.target.value })}
        />
        <div className={`mono ${card.fieldLabel}`}>avatar colour</div>
        <div className={styles.hueRow}>
          {AVATAR_HUES.map((hue) => (
            <button
              key={hue}
              type="button"
              className={styles.hueDot}
              style={{ background: hueColour(hue) }}
              aria-label={"avatar colour " + hue}
              data-active={profile.hue === hue && !profile.color ? "true" : undefined}
              onClick={() => setProfile(withHue(profile, hue))}
            />
          ))}
          <label
            className={styles.customHue}
            data-tip="Custom colour"
            style={{ background: profile.color ?? hueColour(profile.hue) }}
            data-active={profile.color ? "true" : undefined}
          >
            <span className={styles.customHuePlus} aria-hidden="true">
              +
            </span>
            <input
              type="color"
              className={styles.customHueInput}
              aria-label="Custom avatar colour"
              value={customColourValue(profile)}
              onChange={(e) => setProfile({ ...profile, color: e.target.value })}
            />
          </label>
        </div>
      </div>
    </div>
  );
}

export function DeviceCard({ conversations }: { conversations: number }) {
  return (
    <div className={card.card}>
      <div className={card.cardKicker}>this device</div>
      <InspectorRow k="keys" v="on device only" tone="ok" />
      <InspectorRow k="conversations" v={String(conversations)} />
    </div>
  );
}

export interface ProfileEditorProps {
  profile: Profile;
  setProfile: (p: Profile) => void;
  accountId: string | null;
  conversations: number;
  onCopy: () => void;
  copied: boolean;
}

export function ProfileEditor({ profile, setProfile, accountId, conversations, onCopy, copied }: ProfileEditorProps) {
  return (
    <>
      <ProfileHead profile={profile} />
      <CopyField label="Account id" value={accountId} onCopy={onCopy} copied={copied} />
      <CustomiseCard profile={profile} setProfile={setProfile} />
      <DeviceCard conversations={conversations} />
    </>
  );
}
