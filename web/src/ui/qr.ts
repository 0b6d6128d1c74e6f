// The invite QR code as one SVG path: level M, the smallest version that holds the text in byte
// mode, a quiet zone of two modules.
import qrcode from "qrcode-generator";

export const QR_QUIET_ZONE = 2;

export interface QrDrawing {
  modules: number;
  viewBox: string;
  path: string;
}

export function qrDrawing(value: string): QrDrawing {
  const qr = qrcode(0, "M");
  qr.addData(value, "Byte");
  qr.make();
  const n = qr.getModuleCount();
  let path = "";
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (qr.isDark(r, c)) path += `M${c + QR_QUIET_ZONE} ${r + QR_QUIET_ZONE}h1v1h-1z`;
    }
  }
  const side = n + 2 * QR_QUIET_ZONE;
  return { modules: n, viewBox: `0 0 ${side} ${side}`, path };
}
