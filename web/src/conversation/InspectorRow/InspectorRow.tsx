// One key and value of an inspector card: the messenger's inspector, the settings and the profile.
import card from "./InspectorRow.module.css";

export function InspectorRow({ k, v, tone, tip }: { k: string; v: string; tone?: "ok" | "irid"; tip?: string }) {
  return (
    <div className={card.row} data-tone={tone} data-tip={tip}>
      <span className={`mono ${card.rowKey}`}>{k}</span>
      {tone === "irid" ? (
        <span className="iris-text" style={{ fontWeight: 700, fontSize: 12.5 }}>
          {v}
        </span>
      ) : (
        <span className={card.rowVal}>{v}</span>
      )}
    </div>
  );
}
