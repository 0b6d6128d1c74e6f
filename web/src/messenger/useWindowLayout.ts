// Where the window's parts stand: narrow or wide, which of the list and the thread a narrow
// window shows, whether the rail is folded, whether the inspector is shown (each width keeps its
// own choice). Escape closes the narrow inspector's sheet and nothing else.
import { useEffect, useRef, useState } from "react";
import { isNarrow, useLayoutWidth } from "../page/hooks";

export type NarrowView = "list" | "thread";

export interface LayoutInput {
  /** The open conversation, if any. */
  activePeer: string | null;
  /** Nothing to list yet and none open, on a started account: a narrow window starts on the
   * start card, not on an empty list. */
  nothingToList: boolean;
}

export function useWindowLayout({ activePeer, nothingToList }: LayoutInput) {
  const mobile = isNarrow(useLayoutWidth());
  // Narrow only: the person went back to the list from the start card themselves.
  const [listChosen, setListChosen] = useState(false);
  const [collapsed, setCollapsed] = useState(false);
  const [inspectorWide, setInspectorWide] = useState(true);
  const [inspectorNarrow, setInspectorNarrow] = useState(false);
  const [narrowView, setNarrowView] = useState<NarrowView>("list");

  // Narrow: a conversation that opens by itself (the one a reload kept open) is shown, not the list.
  const shownPeer = useRef<string | null>(null);
  useEffect(() => {
    if (mobile && shownPeer.current === null && activePeer !== null) setNarrowView("thread");
    shownPeer.current = activePeer;
  }, [mobile, activePeer]);

  const narrowInspectorRef = useRef(false);
  narrowInspectorRef.current = mobile && inspectorNarrow;
  useEffect(() => {
    // Escape closes what lies over the window (the narrow inspector's sheet here; dialogs and
    // menus close themselves) and nothing else: the open conversation stays, whatever the
    // composer holds. Capture, so that it looks before a dialog has closed on the same key.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || document.querySelector('[role="dialog"], [role="menu"]')) return;
      if (narrowInspectorRef.current) setInspectorNarrow(false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const inspectorOn = mobile ? inspectorNarrow : inspectorWide;
  return {
    mobile,
    /** What a narrow window shows. */
    view: mobile && nothingToList && !listChosen ? "thread" : narrowView,
    collapsed,
    setCollapsed,
    inspectorOn,
    toggleInspector: () => (mobile ? setInspectorNarrow : setInspectorWide)(!inspectorOn),
    closeInspectorSheet: () => setInspectorNarrow(false),
    /** Narrow: the conversation just opened is shown. */
    showThread: () => {
      if (mobile) setNarrowView("thread");
    },
    showList: () => setNarrowView("list"),
    /** Narrow: from the start card back to the list, which stays chosen. */
    chooseList: () => {
      setListChosen(true);
      setNarrowView("list");
    },
    /** Narrow: the start card, with nothing over it. */
    showHome: () => {
      if (!mobile) return;
      setNarrowView("thread");
      setInspectorNarrow(false);
    },
  };
}
