import { fireEvent, render, screen } from "@testing-library/react";
import { expect, test, vi } from "vitest";
import type { ChatMessage, PlatformDecisionView } from "../../api/types";
import { PENDING_DECISION_VIEW } from "../../display/messages";
import { initialMessengerState } from "../../store/state";
import { BOB, ME } from "../../test/scriptedApi";
import { DecisionCard, InspectorPanel, type InspectorPanelProps } from "./InspectorPanel";

const msg = (direction: ChatMessage["direction"], seq: number, att = false): ChatMessage => ({
  direction,
  peer: BOB,
  text: "t",
  seq,
  att: att ? { name: "a", mime: "text/plain", data_b64: "" } : null,
});

function panel(over: Partial<InspectorPanelProps["state"]> = {}, onCopy = vi.fn()) {
  const state = {
    ...initialMessengerState,
    accountId: ME,
    conversations: [
      { peer: BOB, connected: true, unread: 0, messages: [msg("incoming", 1), msg("incoming", 2, true), msg("incoming", 3), msg("outgoing", 4), msg("outgoing", 5)] },
    ],
    ...over,
  };
  render(<InspectorPanel state={state} peer={BOB} group={null} mobile={false} onHide={() => {}} onCopy={onCopy} copied={null} nativeSide="velsora-app-server" />);
  return onCopy;
}

const value = (key: string) => screen.getByText(key).nextElementSibling?.textContent;

test("counts: three received, two sent, one shared file", () => {
  panel();
  expect([value("sent"), value("received"), value("shared files")]).toEqual(["2", "3", "1"]);
});

test("settings rows follow the store", () => {
  panel({ verified: [BOB], muted: [BOB], disappearing: { [BOB]: 5_400 } });
  expect([value("safety number"), value("notifications"), value("disappearing"), value("pinned")]).toEqual(["verified", "muted", "2h", "no"]);
  expect(screen.getByText("fetching velsora-app-server decision views…")).toBeTruthy();
});

test("the peer field shows the id shortened and copies it whole", () => {
  const onCopy = panel();
  const field = screen.getByText("bbbbbb…bbbb").closest("button")!;
  fireEvent.click(field);
  expect(onCopy).toHaveBeenCalledWith("peer", BOB);
});

test("a decision card dims what is off and warns for what is required", () => {
  const view: PlatformDecisionView = { ...PENDING_DECISION_VIEW, requires_user_action: true, requires_client_retry: false, can_send: false, reason_label: "DEVICE_TRUST_REJECTED", reason_code: 7 };
  const { container } = render(<DecisionCard title="outbound send" view={view} />);
  const dot = (flag: string) => container.querySelector(`[data-flag="${flag}"] span`)!;
  expect(dot("can_send").getAttribute("data-tone")).toBeNull();
  expect((dot("can_send") as HTMLElement).style.opacity).toBe("0.4");
  expect(dot("requires_user_action").getAttribute("data-tone")).toBe("warn");
  expect(screen.getByText("✕ REJECT")).toBeTruthy();
  expect(screen.getByText("rc=7")).toBeTruthy();
  expect(container.querySelectorAll("[class*=decisionRawKey]")).toHaveLength(13);
});
