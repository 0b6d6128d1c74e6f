import type { ThemeChoice } from "../page/preferences";

/** The outline icons of the appearance choices. */
export function ThemeIcon({ choice }: { choice: ThemeChoice }) {
  const rays = [0, 45, 90, 135, 180, 225, 270, 315];
  return (
    <svg width="22" height="22" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.7" strokeLinecap="round" aria-hidden="true">
      {choice === "light" ? (
        <>
          <circle cx="12" cy="12" r="4.6" />
          {rays.map((deg) => {
            const a = (deg * Math.PI) / 180;
            return <line key={deg} x1={12 + 7.2 * Math.cos(a)} y1={12 + 7.2 * Math.sin(a)} x2={12 + 9.4 * Math.cos(a)} y2={12 + 9.4 * Math.sin(a)} />;
          })}
        </>
      ) : choice === "dark" ? (
        <path d="M20 14.5A8.5 8.5 0 1 1 9.5 4a7 7 0 0 0 10.5 10.5z" />
      ) : (
        <>
          <circle cx="12" cy="12" r="8.6" />
          <path d="M12 3.4a8.6 8.6 0 0 1 0 17.2z" fill="currentColor" />
        </>
      )}
    </svg>
  );
}
