import type { CSSProperties } from "react";
import styles from "./Avatar.module.css";
import { contrastTextColor } from "./tones";

export interface AvatarPerson {
  name: string;
  short: string;
  hue: number;
  isAi?: boolean;
  avatar?: string;
  color?: string;
}

export function avatarFontSize(size: number): number {
  return Math.max(9, Math.round(size * 0.36));
}

// Only pictures the page produced itself (data URLs of an image type) or its own assets are
// drawn; the value goes into a CSS url(), so anything else is refused rather than escaped.
const SAFE_PICTURE = /^(data:image\/[a-z0-9.+-]+;base64,[a-z0-9+/=]+|\/[a-z0-9/_.-]*|blob:[a-z0-9:/._-]+)$/i;

export function Avatar({ person, size = 28, onClick }: { person: AvatarPerson; size?: number; onClick?: () => void }) {
  const isAi = person.isAi === true;
  const picture = person.avatar && SAFE_PICTURE.test(person.avatar) ? person.avatar : undefined;
  const custom = !picture && !isAi && person.color ? person.color : undefined;

  const style: CSSProperties & Record<string, string | number> = {
    width: size,
    height: size,
    fontSize: avatarFontSize(size),
  };
  if (!isAi && !custom) style["--hue"] = String(person.hue);
  if (picture) {
    style.backgroundImage = `url("${picture}")`;
    style.backgroundSize = "cover";
    style.backgroundPosition = "center";
  }
  if (custom) {
    style.background = custom;
    style.borderColor = custom;
    style.color = contrastTextColor(custom);
  }
  const className = `${styles.avatar} ${isAi && !picture ? styles.ai : styles.tinted}`;

  // The initials repeat the name that stands beside every avatar (or in its button's name): they
  // are drawn, not written, so that what a screen reader or voice control reads of a row or a
  // button is its name, not two letters in front of it.
  const content = picture ? null : isAi ? (
    <>
      <span className="iris-ring" style={{ borderRadius: "50%" }} aria-hidden="true" />
      <span className={`iris-text ${styles.initials}`} style={{ position: "relative" }} data-initials={person.short} aria-hidden="true" />
    </>
  ) : (
    <span className={styles.initials} data-initials={person.short} aria-hidden="true" />
  );

  if (onClick) {
    return (
      <button type="button" className={className} style={style} onClick={onClick} data-tip={"Open " + person.name} aria-label={"Open " + person.name}>
        {content}
      </button>
    );
  }
  return (
    <div className={className} style={style}>
      {content}
    </div>
  );
}
