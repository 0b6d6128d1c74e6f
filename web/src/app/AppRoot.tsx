import { useMemo } from "react";
import { createRefusedApi, createShellApi, createWebApi } from "../api/commandApi";
import { MessengerWindow } from "../messenger/MessengerWindow";
import { shellHost, type Host } from "../platform/host";
import { PrototypeRoot } from "../prototype/root/PrototypeRoot";
import {
  BAD_BACKEND_MESSAGE,
  chooseRunMode,
  IN_PROCESS_BACKEND_LABEL,
  isAllowedBackend,
  readBackendParam,
  takeBackendToken,
} from "./runMode";

/** The page's root: picks the run mode once per load. */
export function AppRoot({ host = shellHost, search }: { host?: Host; search?: string }) {
  const choice = useMemo(() => chooseRunMode(host.isInShell(), readBackendParam(search)), [host, search]);

  const api = useMemo(() => {
    if (choice.mode === "shell") return createShellApi(host);
    if (choice.mode === "web") {
      // A refused address starts nothing: every command fails with the reason, none is sent.
      return isAllowedBackend(choice.backend)
        ? createWebApi(choice.backend, takeBackendToken())
        : createRefusedApi(BAD_BACKEND_MESSAGE);
    }
    return null;
  }, [choice, host]);

  if (choice.mode === "prototype" || api === null) return <PrototypeRoot />;
  return (
    <MessengerWindow
      api={api}
      mode={choice.mode}
      host={host}
      backendLabel={choice.mode === "shell" ? IN_PROCESS_BACKEND_LABEL : choice.backend}
    />
  );
}
