// For tests only: reads a drawn invite QR code back the way a camera would.
import jsQR from "jsqr";
import type { QrDrawing } from "../ui/qr";

/** Paints the drawn path (white box, black unit squares) into an RGBA image and decodes it. */
export function decodeDrawing(drawing: Pick<QrDrawing, "viewBox" | "path">, scale = 4): string | null {
  const side = Number(drawing.viewBox.split(" ")[2]);
  const px = side * scale;
  const rgba = new Uint8ClampedArray(px * px * 4).fill(255);
  const squares = [...drawing.path.matchAll(/M(\d+) (\d+)h1v1h-1z/g)];
  // every command of the path must be one unit square, or the picture is not what was decoded
  if (squares.map((m) => m[0]).join("") !== drawing.path) return null;
  for (const [, xs, ys] of squares) {
    const x0 = Number(xs) * scale;
    const y0 = Number(ys) * scale;
    for (let y = y0; y < y0 + scale; y++) {
      for (let x = x0; x < x0 + scale; x++) {
        const i = (y * px + x) * 4;
        rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
      }
    }
  }
  return jsQR(rgba, px, px)?.data ?? null;
}

