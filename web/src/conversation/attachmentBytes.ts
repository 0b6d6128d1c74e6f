// Where a bubble takes the bytes of a file that came without them: the thread provides the
// conversation's reader (the page's bounded file cache), keyed by the message's seq.
import { createContext } from "react";

export type AttachmentBytes = (seq: number) => Promise<string>;

export const AttachmentBytesContext = createContext<AttachmentBytes | null>(null);
