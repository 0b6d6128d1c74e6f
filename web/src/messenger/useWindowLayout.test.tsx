import { act, fireEvent, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import { useWindowLayout, type LayoutInput } from "./useWindowLayout";

function layoutAt(width: number, input: LayoutInput = { activePeer: null, nothingToList: false }) {
  window.innerWidth = width;
  return renderHook((props: LayoutInput) => useWindowLayout(props), { initialProps: input });
}

afterEach(() => {
  window.innerWidth = 1024;
  document.body.innerHTML = "";
});

describe("the window's layout", () => {
  test("narrow, the conversation a reload kept open is shown; one opened later leaves the view to whoever opened it", () => {
    const { result, rerender } = layoutAt(700);
    expect(result.current.view).toBe("list");
    rerender({ activePeer: "b", nothingToList: false });
    expect(result.current.view).toBe("thread");
    act(() => result.current.showList());
    rerender({ activePeer: "c", nothingToList: false });
    expect(result.current.view).toBe("list");
  });

  test("narrow with nothing to list starts on the start card until the list is chosen", () => {
    const { result } = layoutAt(700, { activePeer: null, nothingToList: true });
    expect(result.current.view).toBe("thread");
    act(() => result.current.chooseList());
    expect(result.current.view).toBe("list");
    act(() => result.current.showHome());
    expect(result.current.view).toBe("thread");
  });

  test("wide, the view is never moved by opening or home", () => {
    const { result, rerender } = layoutAt(1200);
    rerender({ activePeer: "b", nothingToList: true });
    act(() => {
      result.current.showThread();
      result.current.showHome();
    });
    expect(result.current).toMatchObject({ mobile: false, view: "list", inspectorOn: true });
  });

  test("Escape closes the narrow inspector's sheet, unless a dialog lies over it; the wide inspector stays", () => {
    const narrow = layoutAt(700);
    act(() => narrow.result.current.toggleInspector());
    expect(narrow.result.current.inspectorOn).toBe(true);
    const dialog = document.body.appendChild(document.createElement("div"));
    dialog.setAttribute("role", "dialog");
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(narrow.result.current.inspectorOn).toBe(true);
    dialog.remove();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(narrow.result.current.inspectorOn).toBe(false);
    narrow.unmount();

    const wide = layoutAt(1200);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(wide.result.current.inspectorOn).toBe(true);
    act(() => wide.result.current.toggleInspector());
    expect(wide.result.current.inspectorOn).toBe(false);
  });
});
