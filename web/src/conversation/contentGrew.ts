import { createContext } from "react";

/** Told by a row whose content grew after it was drawn (a decoded image), so the thread can
 * keep following the bottom. */
export const ContentGrew = createContext<() => void>(() => {});
