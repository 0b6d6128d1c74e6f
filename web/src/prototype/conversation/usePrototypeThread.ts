// The demo room's life: the seed, a clock bringing in scripted lines through the receive gate,
// and the composer's send flow through the outbound gate. Every message keeps the decision it got.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { PlatformDecisionView } from "../../api/types";
import { createSimulatedEngine, type DecisionEngine, type Scenario } from "../engine/engine";
import {
  aiReply,
  GAP_TEXT,
  mentionsAi,
  nextScriptedLine,
  seedConversation,
  TIMINGS,
  WITHHELD_TEXT,
  type PrototypeMessage,
} from "./script";

export interface PendingSend {
  text: string;
  decision: PlatformDecisionView;
}

/** The shape the composer, the prototype thread and the inspector draw from. */
export interface PrototypeThreadModel {
  messages: PrototypeMessage[];
  draft: string;
  setDraft(text: string): void;
  bootstrapView: PlatformDecisionView;
  outboundView: PlatformDecisionView;
  receiveView: PlatformDecisionView;
  pendingTofu: PendingSend | null;
  acceptTofu(): void;
  cancelTofu(): void;
  retryGap(): void;
  retryingGap: boolean;
  draftMentionsAi: boolean;
  send(text?: string): void;
}

const FIRST_LATER_ID = 101;

export function usePrototypeThread(scenario: Scenario, engine?: DecisionEngine): PrototypeThreadModel {
  const ownEngine = useMemo(() => createSimulatedEngine(), []);
  const eng = engine ?? ownEngine;
  const { bootstrap, trust, ai, receiveMode, senderTrust, forceSendOutcome } = scenario;

  const [messages, setMessages] = useState<PrototypeMessage[]>(() => seedConversation(Date.now()));
  const [draft, setDraft] = useState("");
  const [pendingTofu, setPendingTofu] = useState<PendingSend | null>(null);
  const [retryingGap, setRetryingGap] = useState(false);
  const nextId = useRef(FIRST_LATER_ID);
  const mounted = useRef(true);

  const draftMentionsAi = useMemo(() => mentionsAi(draft), [draft]);
  const bootstrapView = useMemo(() => eng.bootstrapStatus(bootstrap), [eng, bootstrap]);
  const outboundView = useMemo(
    () => eng.prepareSend(trust, ai, draftMentionsAi, forceSendOutcome),
    [eng, trust, ai, draftMentionsAi, forceSendOutcome],
  );
  const receiveView = useMemo(() => eng.acceptReceivedCiphertext(receiveMode, senderTrust), [eng, receiveMode, senderTrust]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const append = useCallback((m: PrototypeMessage) => setMessages((prev) => [...prev, m]), []);
  const takeId = () => nextId.current++;

  const canOpen = bootstrapView.can_open_message_ui;
  useEffect(() => {
    if (!canOpen) return;
    const fills = new Set<ReturnType<typeof setTimeout>>();
    const tick = () => {
      const decision = eng.acceptReceivedCiphertext(receiveMode, senderTrust);
      const line = nextScriptedLine();
      const id = takeId();
      const ts = Date.now();
      if (decision.accepted) {
        append({ id, kind: "incoming", author: line.author, text: line.text, ts, decision });
      } else if (decision.requires_client_retry) {
        append({ id, kind: "gap", text: GAP_TEXT, ts, decision });
        setRetryingGap(true);
        const fill = setTimeout(() => {
          fills.delete(fill);
          setRetryingGap(false);
          const filled = eng.acceptReceivedCiphertext("accepted", senderTrust);
          setMessages((prev) =>
            prev.map((m) => (m.id === id ? { id, kind: "incoming", author: line.author, text: line.text, ts, decision: filled } : m)),
          );
        }, TIMINGS.gapFill);
        fills.add(fill);
      } else {
        append({ id, kind: "rejected_inbound", author: line.author, text: WITHHELD_TEXT, ts, decision });
      }
    };
    const clock = setInterval(tick, TIMINGS.tick);
    return () => {
      clearInterval(clock);
      // A voided fill would otherwise leave the room showing a fetch that never ends.
      if (fills.size > 0) setRetryingGap(false);
      for (const fill of fills) clearTimeout(fill);
    };
  }, [eng, canOpen, receiveMode, senderTrust, append]);

  // The send flow reads the newest values, whichever render handed out the callback.
  const latest = useRef({ draft, outboundView, pendingTofu, ai, draftMentionsAi, eng });
  latest.current = { draft, outboundView, pendingTofu, ai, draftMentionsAi, eng };

  const send = useCallback(
    (given?: string) => {
      const now = latest.current;
      const text = (given ?? now.draft).trim();
      if (text === "") return;
      const decision = now.outboundView;
      if (!decision.can_send) {
        append({ id: takeId(), kind: "send_blocked", text, ts: Date.now(), decision });
        setDraft("");
        return;
      }
      if (decision.requires_user_action && now.pendingTofu === null) {
        setPendingTofu({ text, decision });
        return;
      }
      const id = takeId();
      append({ id, kind: "outgoing", author: "me", text, ts: Date.now(), decision, status: "sending" });
      setDraft("");
      setPendingTofu(null);
      latest.current = { ...latest.current, draft: "", pendingTofu: null };
      setTimeout(() => {
        if (!mounted.current) return;
        setMessages((prev) => prev.map((m) => (m.id === id ? { ...m, status: "delivered" } : m)));
      }, TIMINGS.delivery);
      if (now.draftMentionsAi && now.ai === "granted") {
        const engineThen = now.eng;
        setTimeout(() => {
          if (!mounted.current) return;
          append({
            id: takeId(),
            kind: "incoming",
            author: "ai",
            text: aiReply(text),
            ts: Date.now(),
            decision: engineThen.acceptReceivedCiphertext("accepted", "trusted"),
          });
        }, TIMINGS.aiAnswer);
      }
    },
    [append],
  );

  const acceptTofu = useCallback(() => {
    const pending = latest.current.pendingTofu;
    if (pending) send(pending.text);
  }, [send]);

  const cancelTofu = useCallback(() => setPendingTofu(null), []);

  const retrying = useRef(false);
  retrying.current = retryingGap;
  const retryGap = useCallback(() => {
    if (retrying.current) return;
    retrying.current = true;
    setRetryingGap(true);
    setTimeout(() => {
      if (mounted.current) setRetryingGap(false);
    }, TIMINGS.retry);
  }, []);

  return {
    messages,
    draft,
    setDraft,
    bootstrapView,
    outboundView,
    receiveView,
    pendingTofu,
    acceptTofu,
    cancelTofu,
    retryGap,
    retryingGap,
    draftMentionsAi,
    send,
  };
}
