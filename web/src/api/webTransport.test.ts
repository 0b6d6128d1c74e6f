// @vitest-environment node
// The HTTP transport against a real server on loopback.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { createWebApi } from "./commandApi";
import { MessagingError } from "./errors";

interface Seen {
  method?: string;
  url?: string;
  contentType?: string;
  token?: string;
  body: string;
}

let server: Server;
let base = "";
const seen: Seen[] = [];
let reply: (res: ServerResponse) => void = (res) => res.end('{"ok":true,"result":null}');

beforeAll(async () => {
  server = createServer((req: IncomingMessage, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const token = req.headers["x-velsora-token"];
      seen.push({
        method: req.method,
        url: req.url,
        contentType: req.headers["content-type"],
        ...(typeof token === "string" ? { token } : {}),
        body,
      });
      reply(res);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

async function failure(promise: Promise<unknown>): Promise<MessagingError> {
  const e = await promise.catch((err: unknown) => err);
  expect(e).toBeInstanceOf(MessagingError);
  return e as MessagingError;
}

describe("web transport", () => {
  test("posts the bare command as JSON to the base without its trailing slashes", async () => {
    seen.length = 0;
    reply = (res) => res.end('{"ok":true,"result":{"account_id":"abc"}}');
    expect(await createWebApi(base + "///").accountId()).toBe("abc");
    expect(seen).toEqual([
      { method: "POST", url: "/command", contentType: "application/json", body: '{"cmd":"account_id"}' },
    ]);
  });

  test.each([
    [(res: ServerResponse) => res.writeHead(500).end('{"ok":true,"result":1}'), "velsora-app-server returned HTTP 500"],
    [(res: ServerResponse) => res.writeHead(403).end(), "velsora-app-server returned HTTP 403"],
    [
      (res: ServerResponse) =>
        res.writeHead(403, { "content-type": "text/plain; charset=utf-8" }).end("request refused: the command carries no token\n"),
      "velsora-app-server returned HTTP 403: request refused: the command carries no token",
    ],
    [(res: ServerResponse) => res.end("<html>"), "velsora-app-server returned a non-JSON response"],
    [(res: ServerResponse) => res.end('{"ok":false,"error":"no such group"}'), "no such group"],
    [(res: ServerResponse) => res.end('{"ok":false}'), "command failed"],
  ])("server answer %# raises its message", async (answer, message) => {
    reply = answer;
    expect((await failure(createWebApi(base).publishSelf())).message).toBe(message);
  });

  test.each([
    ['{"ok":false,"error":"could not save this account (x)","code":"save_failed"}', "save_failed"],
    ['{"ok":false,"error":"could not save this account (x)"}', null],
    ['{"ok":false,"error":"no such group","code":"something_else"}', null],
    ['{"ok":false,"error":"transport failed: relay network error: down","code":"unreachable"}', "unreachable"],
  ])("a failed reply's code %# comes with its message", async (body, code) => {
    reply = (res) => res.end(body);
    expect((await failure(createWebApi(base).publishSelf())).code).toBe(code);
  });

  test("sends the token with every command when it has one", async () => {
    seen.length = 0;
    reply = (res) => res.end('{"ok":true,"result":null}');
    const api = createWebApi(base, "0123abcd");
    await api.publishSelf();
    await api.publishSelf();
    expect(seen.map((s) => s.token)).toEqual(["0123abcd", "0123abcd"]);
  });

  test("an unreachable server is reported with the failure text", async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, "127.0.0.1", resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((resolve) => closed.close(() => resolve()));
    const e = await failure(createWebApi(`http://127.0.0.1:${port}`).poll());
    expect(e.message).toMatch(/^cannot reach velsora-app-server: .+/);
  });

  test("web mode never waits for delivery and sends nothing for it", async () => {
    seen.length = 0;
    expect(await createWebApi(base).waitForDelivery()).toBe(false);
    expect(seen).toHaveLength(0);
  });
});
