// The window's own controls, top right: home (the invite link, QR code and own id), settings,
// the theme, the inspector and, with a conversation shown, its settings.
import styles from "./MessengerWindow.module.css";

export interface AppBarProps {
  top: number;
  /** The start card is what the window shows. */
  homeShown: boolean;
  dark: boolean;
  inspectorOn: boolean;
  /** A conversation is what the window shows (narrow, the list view shows none). */
  conversationShown: boolean;
  onHome: () => void;
  onSettings: () => void;
  onTheme: () => void;
  onInspector: () => void;
  onConversationSettings: () => void;
}

export function AppBar(props: AppBarProps) {
  const { dark, inspectorOn } = props;
  return (
    <div className={styles.appBar} role="toolbar" aria-label="App controls" style={{ top: props.top }}>
      <button
        type="button"
        className={styles.appBtn}
        data-tip="Invite link, QR code and your id"
        aria-label="Your invite link, QR code and id"
        data-active={props.homeShown ? "true" : undefined}
        onClick={props.onHome}
      >
        🔗
      </button>
      <button type="button" className={styles.appBtn} data-tip="Settings" aria-label="Settings" onClick={props.onSettings}>
        ⚙
      </button>
      <button
        type="button"
        className={styles.appBtn}
        data-tip={dark ? "Light mode" : "Dark mode"}
        aria-label={dark ? "Switch to light mode" : "Switch to dark mode"}
        onClick={props.onTheme}
      >
        {dark ? "☀" : "☾"}
      </button>
      <button
        type="button"
        className={styles.appBtn}
        data-tip="Inspector"
        aria-label={inspectorOn ? "Hide inspector" : "Show inspector"}
        data-active={inspectorOn ? "true" : undefined}
        onClick={props.onInspector}
      >
        ⓘ
      </button>
      {props.conversationShown && (
        <button type="button" className={styles.appBtn} data-tip="Conversation settings" aria-label="Conversation settings" onClick={props.onConversationSettings}>
          💬
        </button>
      )}
    </div>
  );
}
