import { useMemo } from "react";
import { qrDrawing } from "./qr";

export function InviteQrCode({ value, size = 196 }: { value: string; size?: number }) {
  const drawing = useMemo(() => qrDrawing(value), [value]);
  return (
    <svg
      width={size}
      height={size}
      viewBox={drawing.viewBox}
      role="img"
      aria-label="Invite QR code"
      shapeRendering="crispEdges"
    >
      <rect x={0} y={0} width="100%" height="100%" fill="#ffffff" />
      <path d={drawing.path} fill="#000000" />
    </svg>
  );
}
