import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import type { ChatMessage } from "../../api/types";
import { BOB } from "../../test/scriptedApi";
import { PAIRING_LIFETIME_MS, pairingUsedBy, usePairingCard } from "./pairingCard";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const notice = (code: string): ChatMessage => ({ direction: "incoming", peer: BOB, text: `🤝 Added you with your pairing code ${code} — compare…`, seq: 3, notice: "pairing" });

test("a code leaves the card once the notice of its use is there, and says who used it", () => {
  let conversations: Array<{ peer: string; messages: ChatMessage[] }> = [];
  const { result, rerender } = renderHook(() => usePairingCard(conversations));
  act(() => result.current.show("ABCD-EFGH"));
  expect(result.current.code).toBe("ABCD-EFGH");
  // A peer's own words that name the code are no notice.
  conversations = [{ peer: BOB, messages: [{ ...notice("ABCD-EFGH"), notice: undefined }] }];
  rerender();
  expect(result.current.code).toBe("ABCD-EFGH");
  conversations = [{ peer: BOB, messages: [notice("ABCD-EFGH")] }];
  rerender();
  expect(result.current.code).toBeNull();
  expect(result.current.ended).toBe("Your pairing code ABCD-EFGH was used by bbbbbb…bbbb, who has written to you: their conversation is in your list.");
});

test("a code leaves the card when its ten minutes are up; a new one starts afresh", () => {
  const { result } = renderHook(() => usePairingCard([]));
  act(() => result.current.show("K7Q2-XXXX"));
  act(() => {
    vi.advanceTimersByTime(PAIRING_LIFETIME_MS - 1);
  });
  expect(result.current.code).toBe("K7Q2-XXXX");
  act(() => {
    vi.advanceTimersByTime(1);
  });
  expect(result.current.code).toBeNull();
  expect(result.current.ended).toBe("Your pairing code K7Q2-XXXX has expired. Show a new one if you still need it.");
  act(() => result.current.show("NEW2-CODE"));
  expect(result.current.code).toBe("NEW2-CODE");
  expect(result.current.ended).toBeNull();
});

test("another code's notice leaves this one in place", () => {
  expect(pairingUsedBy([{ peer: BOB, messages: [notice("OTHR-CODE")] }], "ABCD-EFGH")).toBeNull();
});

test("a code put away leaves at once, says so, and its use later tells nothing more on the card", () => {
  let conversations: Array<{ peer: string; messages: ChatMessage[] }> = [];
  const { result, rerender } = renderHook(() => usePairingCard(conversations));
  act(() => result.current.hide()); // nothing shown: nothing to say
  expect(result.current.ended).toBeNull();
  act(() => result.current.show("ABCD-EFGH"));
  act(() => result.current.hide());
  expect(result.current.code).toBeNull();
  expect(result.current.ended).toBe("Your pairing code ABCD-EFGH is put away. Whoever used it shows in your list once they write to you.");
  conversations = [{ peer: BOB, messages: [notice("ABCD-EFGH")] }];
  rerender();
  act(() => {
    vi.advanceTimersByTime(PAIRING_LIFETIME_MS);
  });
  expect(result.current.ended).toBe("Your pairing code ABCD-EFGH is put away. Whoever used it shows in your list once they write to you.");
});
