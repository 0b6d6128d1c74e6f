// The messenger's settings in one modal: a searchable column of sections, each drawing its own
// content or embedding the same panels the messenger opens one by one.
import { Fragment, useState, type ReactNode } from "react";
import type { PanelKind } from "../../page/hooks";
import { useEscapeKey } from "../../page/hooks";
import type { Profile, ThemeChoice } from "../../page/preferences";
import { IN_PROCESS_BACKEND_LABEL } from "../../page/runMode";
import { InspectorRow } from "../../conversation/InspectorRow/InspectorRow";
import styles from "./settings.module.css";
import card from "../../conversation/InspectorRow/InspectorRow.module.css";
import { ThemeIcon } from "../../conversation/ThemeIcon";
import { EmbeddedContext } from "../../ui/panelKit/contexts";
import { ProfileEditor } from "./ProfileEditor";
import { activeAfterSearch, matchingSections, type SectionId } from "./sections";
import { useCopy } from "./useCopy";

export const HUB_TITLE_ID = "velsora-settings-title";

const THEMES: ReadonlyArray<{ choice: ThemeChoice; label: string }> = [
  { choice: "light", label: "Light" },
  { choice: "dark", label: "Dark" },
  { choice: "auto", label: "Auto" },
];

export interface SettingsHubProps {
  mobile: boolean;
  onClose: () => void;
  accountId: string | null;
  /** The backend address of web mode; none inside the desktop program. */
  backendUrl: string | null;
  inShell: boolean;
  conversations: number;
  theme: ThemeChoice;
  setTheme: (choice: ThemeChoice) => void;
  profile: Profile;
  setProfile: (profile: Profile) => void;
  /** Draws the panel of a kind as the messenger's panel router does; closing it closes the hub. */
  renderPanel: (kind: PanelKind) => ReactNode;
  openPanel: (kind: string) => void;
}

function Embedded({ kinds, render }: { kinds: readonly PanelKind[]; render: (kind: PanelKind) => ReactNode }) {
  return (
    <EmbeddedContext.Provider value={true}>
      {kinds.map((kind, i) => (
        <Fragment key={kind}>
          {i > 0 && <div className={styles.hubDivider} />}
          {render(kind)}
        </Fragment>
      ))}
    </EmbeddedContext.Provider>
  );
}

function Card({ kicker, children }: { kicker: string; children: ReactNode }) {
  return (
    <div className={card.card}>
      <div className={card.cardKicker}>{kicker}</div>
      {children}
    </div>
  );
}

export function SettingsHub(props: SettingsHubProps) {
  const { onClose, accountId, backendUrl, inShell, conversations, theme, setTheme, profile, setProfile, renderPanel, openPanel } = props;
  const [active, setActive] = useState<SectionId>("profile");
  const [search, setSearch] = useState("");
  const { copied, copy } = useCopy();
  useEscapeKey(onClose);

  const visible = matchingSections(search);
  const panels = (...kinds: PanelKind[]) => <Embedded kinds={kinds} render={renderPanel} />;

  function content(): ReactNode {
    switch (active) {
      case "profile":
        return (
          <ProfileEditor
            profile={profile}
            setProfile={setProfile}
            accountId={accountId}
            conversations={conversations}
            onCopy={() => copy(accountId)}
            copied={copied}
          />
        );
      case "appearance":
        return (
          <Card kicker="appearance">
            <div className={styles.themePicker}>
              {THEMES.map((t) => (
                <button
                  key={t.choice}
                  type="button"
                  className={styles.themeOption}
                  data-active={theme === t.choice ? "true" : undefined}
                  aria-pressed={theme === t.choice}
                  onClick={() => setTheme(t.choice)}
                >
                  <span className={styles.themeIcon}>
                    <ThemeIcon choice={t.choice} />
                  </span>
                  {t.label}
                </button>
              ))}
            </div>
            <div className={styles.themeHint}>Auto follows your system setting.</div>
          </Card>
        );
      case "privacy":
        return (
          <>
            {panels("trust", "policy")}
            <div className={styles.hubDivider} />
            <Card kicker="encryption">
              <InspectorRow k="key agreement" v="X25519 + ML-KEM-768" tone="irid" />
              <InspectorRow k="messages" v="double ratchet · FS" tone="ok" />
              <button type="button" className={styles.actionBtn} onClick={() => openPanel("encryption")}>
                Encryption details
              </button>
            </Card>
          </>
        );
      case "notifications":
        return panels("notifications");
      case "ai":
        return panels("ai");
      case "account":
        return (
          <>
            <Card kicker="this device">
              <InspectorRow k="backend" v={inShell ? IN_PROCESS_BACKEND_LABEL : "loopback shim"} />
              <InspectorRow k="conversations" v={String(conversations)} />
            </Card>
            {panels("recovery", "attachments")}
          </>
        );
      case "connections":
        return panels("connection");
      case "updates":
        return panels("updates");
      case "about":
        return (
          <>
            <Card kicker="this build">
              <InspectorRow k="app" v="Velsora" />
              <InspectorRow k="backend" v={inShell ? IN_PROCESS_BACKEND_LABEL : (backendUrl ?? "")} />
            </Card>
            {panels("onboarding")}
          </>
        );
    }
  }

  return (
    <div
      className={styles.scrim}
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className={`${styles.modal} ${styles.hubModal}`} role="dialog" aria-modal="true" aria-labelledby={HUB_TITLE_ID}>
        <div className={styles.modalHead}>
          <div id={HUB_TITLE_ID} className={styles.modalTitle}>
            Settings
          </div>
          <button type="button" className={styles.modalClose} aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        <div className={styles.hub}>
          <nav className={styles.hubNav} aria-label="Settings sections">
            <div style={{ display: "flex", alignItems: "center", gap: 6 }}>
              <span className={styles.searchIcon} aria-hidden="true">
                ⌕
              </span>
              <input
                className={styles.hubSearch}
                style={{ flex: 1, minWidth: 0, marginBottom: 0 }}
                placeholder="Search settings"
                aria-label="Search settings"
                value={search}
                onChange={(e) => {
                  setSearch(e.target.value);
                  setActive((current) => activeAfterSearch(current, e.target.value));
                }}
              />
            </div>
            {visible.length === 0 ? (
              <div className={styles.hubNavEmpty}>{"No settings match “" + search.trim() + "”."}</div>
            ) : (
              visible.map((s) => (
                <button
                  key={s.id}
                  type="button"
                  className={styles.hubNavItem}
                  data-active={s.id === active ? "true" : undefined}
                  aria-current={s.id === active ? "page" : undefined}
                  onClick={() => setActive(s.id)}
                >
                  {s.label}
                </button>
              ))
            )}
          </nav>
          <div className={styles.hubContent} data-section={active}>
            {content()}
          </div>
        </div>
      </div>
    </div>
  );
}

