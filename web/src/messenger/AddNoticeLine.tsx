import type { CSSProperties } from "react";

// What the last add said, under the field it was typed in; where a username changed hands, the
// way to add the account it names now, on purpose.
export interface AddNoticeView {
  text: string;
  /** Adds the account the username names now, then opens its safety number to compare. */
  onAcceptNew?: () => void;
}

export const ACCEPT_NEW_ACCOUNT = "Add the new account and compare safety numbers";

export function AddNoticeLine({ notice, id, className, style }: { notice: AddNoticeView; id?: string; className?: string; style?: CSSProperties }) {
  return (
    <div id={id} className={className} role="status" style={style}>
      {notice.text}
      {notice.onAcceptNew && (
        <>
          {" "}
          <button type="button" onClick={notice.onAcceptNew} style={{ font: "inherit", color: "var(--vl-accent)", background: "none", border: "none", padding: 0, textDecoration: "underline", cursor: "pointer" }}>
            {ACCEPT_NEW_ACCOUNT}
          </button>
        </>
      )}
    </div>
  );
}
