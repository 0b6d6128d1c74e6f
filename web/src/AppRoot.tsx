import { lazy, Suspense, useEffect, useMemo, useRef } from "react";
import { createRefusedApi, createShellApi, createWebApi } from "./api/commandApi";
import { MessengerWindow } from "./messenger/MessengerWindow";
import { shellHost, type Host } from "./platform/host";
import {
  BAD_BACKEND_MESSAGE,
  chooseRunMode,
  IN_PROCESS_BACKEND_LABEL,
  isAllowedBackend,
  readBackendParam,
  takeBackendToken,
} from "./page/runMode";

// The design prototype is its own chunk: the messenger (and so the desktop program) never
// loads, parses or keeps it.
const PrototypeRoot = lazy(() => import("./prototype/root/PrototypeRoot").then((m) => ({ default: m.PrototypeRoot })));

/** The page's root: picks the run mode once per load. */
export function AppRoot({ host = shellHost, search }: { host?: Host; search?: string }) {
  const choice = useMemo(() => chooseRunMode(host.isInShell(), readBackendParam(search)), [host, search]);

  // The backend's token; a restarted backend prints an address whose fragment alone differs,
  // and opening it in this tab gives the new token without a reload.
  const token = useRef<string | null | undefined>(undefined);
  const api = useMemo(() => {
    if (choice.mode === "shell") return createShellApi(host);
    if (choice.mode === "web") {
      // A refused address starts nothing: every command fails with the reason, none is sent.
      if (!isAllowedBackend(choice.backend)) return createRefusedApi(BAD_BACKEND_MESSAGE);
      token.current ??= takeBackendToken();
      return createWebApi(choice.backend, () => token.current ?? null);
    }
    return null;
  }, [choice, host]);
  const web = choice.mode === "web";
  useEffect(() => {
    if (!web) return;
    const onHash = () => {
      const given = takeBackendToken();
      if (given) token.current = given;
    };
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, [web]);

  if (choice.mode === "prototype" || api === null) {
    return (
      <Suspense fallback={null}>
        <PrototypeRoot />
      </Suspense>
    );
  }
  return (
    <MessengerWindow
      api={api}
      mode={choice.mode}
      host={host}
      backendLabel={choice.mode === "shell" ? IN_PROCESS_BACKEND_LABEL : choice.backend}
    />
  );
}
