// @vitest-environment node
// The commands the page sends, checked against the core's own list of them: the C++ build
// writes it from the command variants (velsora-command-list), and CTest hands over its path in
// VELSORA_COMMAND_LIST (web.commands). An unknown name, or a key that its command does not take,
// fails here instead of being refused as "malformed or unknown command" at run time.
import { readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import { METHOD_CALLS, PEER as P } from "../test/commandCalls";
import { createCommandApi, PAGE_COMMANDS, type PageCommand } from "./commandApi";
import type { CommandObject } from "./types";

interface ListedCommand {
  name: string;
  fields: string[];
}

const isListed = (v: unknown): v is ListedCommand =>
  typeof v === "object" &&
  v !== null &&
  typeof (v as ListedCommand).name === "string" &&
  Array.isArray((v as ListedCommand).fields) &&
  (v as ListedCommand).fields.every((f) => typeof f === "string");

function readList(): ListedCommand[] {
  const path = process.env.VELSORA_COMMAND_LIST;
  if (!path) {
    throw new Error(
      "VELSORA_COMMAND_LIST is not set: this check reads the command list the C++ build writes; run it through CTest (ctest -R web.commands) after building, or set VELSORA_COMMAND_LIST to that build's velsora-model/command-list.json",
    );
  }
  let text: string;
  try {
    text = readFileSync(path, "utf8");
  } catch (e) {
    throw new Error(`the command list ${path} cannot be read: build the C++ tree first (target velsora_command_list)`, { cause: e });
  }
  const list: unknown = JSON.parse(text);
  if (!Array.isArray(list) || !list.every(isListed)) throw new Error(`${path} is no list of {name, fields}`);
  return list;
}

/** What of the commands sent the core's list does not know: an unknown name, or a key its
 * command takes no field of. */
function unknownParts(sent: readonly CommandObject[], list: readonly ListedCommand[]): string[] {
  const fieldsOf = new Map(list.map((c) => [c.name, new Set(c.fields)]));
  const found = new Set<string>();
  for (const command of sent) {
    const fields = fieldsOf.get(command.cmd);
    if (fields === undefined) {
      found.add(`unknown command ${JSON.stringify(command.cmd)}`);
      continue;
    }
    for (const key of Object.keys(command)) {
      if (key !== "cmd" && !fields.has(key)) found.add(`${command.cmd} takes no ${JSON.stringify(key)}`);
    }
  }
  return [...found];
}

/** Every command the API's methods send, run over a transport that records them. */
async function sentByEveryMethod(): Promise<CommandObject[]> {
  const sent: CommandObject[] = [];
  const api = createCommandApi(
    async (command) => {
      sent.push(command);
      return {};
    },
    async () => false,
  );
  for (const [, call] of METHOD_CALLS) await call(api).catch(() => {});
  return sent;
}

describe("the commands the page sends", () => {
  const list = readList();

  test("are read from the core's list, which names each command once, the host's own among them", () => {
    const names = list.map((c) => c.name);
    expect(new Set(names).size).toBe(names.length);
    expect(names).toEqual(expect.arrayContaining(["account_id", "poll", "start_notices"]));
  });

  test("each declared name and key is one the core takes", () => {
    const declared = Object.entries(PAGE_COMMANDS).map(([cmd, keys]) => ({ cmd, ...Object.fromEntries(keys.map((k) => [k, null])) }));
    expect(unknownParts(declared, list)).toEqual([]);
  });

  test("each method sends a command the core takes, with keys it takes and the page declares", async () => {
    const sent = await sentByEveryMethod();
    expect(unknownParts(sent, list)).toEqual([]);
    for (const command of sent) {
      const declared: readonly string[] = PAGE_COMMANDS[command.cmd as PageCommand] ?? [];
      expect(Object.keys(command).filter((k) => k !== "cmd" && !declared.includes(k)), command.cmd).toEqual([]);
    }
    // every declared command is one a method sends
    expect(new Set(sent.map((c) => c.cmd))).toEqual(new Set(Object.keys(PAGE_COMMANDS)));
  });

  test("are told apart from commands the core would refuse", () => {
    expect(
      unknownParts(
        [
          { cmd: "send", peer: P, txt: "hi" },
          { cmd: "sendd", peer: P },
          { cmd: "mute", peer: P, on: true },
          { cmd: "history", peer: P, after: 1, seq: 2, bytes: false, limit: 5 },
          { cmd: "Poll" },
          // Allowed: every field of a command, none, and the host's own command.
          { cmd: "history", peer: P, after: 1, seq: 2, bytes: false },
          { cmd: "log" },
          { cmd: "start_notices" },
          { cmd: "add_by_username", username: "bob", accept_new_account: true },
        ],
        list,
      ),
    ).toEqual(['send takes no "txt"', 'unknown command "sendd"', 'mute takes no "on"', 'history takes no "limit"', 'unknown command "Poll"']);
  });
});
