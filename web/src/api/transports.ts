import type { Host } from "../platform/host";
import { errorCodeOf, errorText, MessagingError } from "./errors";
import type { CommandObject, Transport } from "./types";

export const SHELL_CALL_FAILED = "desktop shell command call failed: ";
export const SHELL_NON_JSON = "desktop shell command call returned a non-JSON response";
/** How web mode's failures to reach its backend begin: no connection at all, or an HTTP status. */
export const BACKEND_UNREACHABLE = "cannot reach velsora-app-server: ";
export const BACKEND_HTTP = "velsora-app-server returned HTTP ";

/** Reads a reply envelope: "result" when "ok" is true, else its "error" as a MessagingError. */
export function unwrapEnvelope(envelope: unknown): unknown {
  const e = (typeof envelope === "object" && envelope !== null ? envelope : {}) as {
    ok?: unknown;
    result?: unknown;
    error?: unknown;
    code?: unknown;
  };
  if (e.ok !== true) {
    throw new MessagingError(typeof e.error === "string" ? e.error : "command failed", errorCodeOf(e.code));
  }
  return e.result;
}

/** Carries one command through the shell command "command"; the body travels as JSON text. */
export function shellTransport(host: Host): Transport {
  return async (command: CommandObject) => {
    let reply: unknown;
    try {
      reply = await host.invoke("command", { body: JSON.stringify(command) });
    } catch (e) {
      throw new MessagingError(SHELL_CALL_FAILED + errorText(e));
    }
    let envelope: unknown;
    try {
      if (typeof reply !== "string") throw new Error("not text");
      envelope = JSON.parse(reply);
    } catch {
      throw new MessagingError(SHELL_NON_JSON);
    }
    return unwrapEnvelope(envelope);
  };
}

/** The shell's long wait for a delivery; any failure counts as "nothing arrived". */
export function shellWaitForDelivery(host: Host): () => Promise<boolean> {
  return async () => {
    try {
      return (await host.invoke<boolean>("wait_for_delivery")) === true;
    } catch {
      return false;
    }
  };
}

/** Removes every trailing "/" of a base URL. */
export function trimTrailingSlashes(base: string): string {
  return base.replace(/\/+$/, "");
}

/** The header that carries the backend's token with every command. */
export const TOKEN_HEADER = "x-velsora-token";

/**
 * Carries one command as a POST of the bare command object to base + "/command", with the
 * backend's token when there is one.
 */
export async function webTransport(base: string, command: CommandObject, token?: string | null): Promise<unknown> {
  let response: Response;
  const headers: Record<string, string> = { "content-type": "application/json" };
  if (token) headers[TOKEN_HEADER] = token;
  try {
    response = await fetch(base + "/command", {
      method: "POST",
      headers,
      body: JSON.stringify(command),
    });
  } catch (e) {
    throw new MessagingError(BACKEND_UNREACHABLE + errorText(e));
  }
  if (!response.ok) {
    // The server says why it refused (a missing token, say) in a line of plain text.
    const plain = (response.headers.get("content-type") ?? "").startsWith("text/plain");
    const why = plain ? (await response.text().catch(() => "")).trim().slice(0, 300) : "";
    throw new MessagingError(BACKEND_HTTP + response.status + (why ? ": " + why : ""));
  }
  let envelope: unknown;
  try {
    envelope = JSON.parse(await response.text());
  } catch {
    throw new MessagingError("velsora-app-server returned a non-JSON response");
  }
  return unwrapEnvelope(envelope);
}
