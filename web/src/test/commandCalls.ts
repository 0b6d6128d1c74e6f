// One call of each method of the command API, with every optional part it can send, and the
// command that call sends: the API's own test checks each row, and the check against the core's
// list of its commands (api/commandList.test.ts) runs them all.
import type { CommandApi } from "../api/commandApi";
import type { CommandObject } from "../api/types";

export const PEER = "e".repeat(64);
const P = PEER;

export type MethodCall = [method: keyof CommandApi, call: (api: CommandApi) => Promise<unknown>, sent: CommandObject];

export const METHOD_CALLS: readonly MethodCall[] = [
  ["accountId", (a) => a.accountId(), { cmd: "account_id" }],
  ["startNotices", (a) => a.startNotices(), { cmd: "start_notices" }],
  ["publishSelf", (a) => a.publishSelf(), { cmd: "publish_self" }],
  ["addContact", (a) => a.addContact(P), { cmd: "add_contact", account_id: P }],
  ["canSend", (a) => a.canSend(P), { cmd: "can_send", peer: P }],
  ["send", (a) => a.send(P, " hi "), { cmd: "send", peer: P, text: " hi " }],
  ["poll", (a) => a.poll(), { cmd: "poll" }],
  ["history", (a) => a.history(P), { cmd: "history", peer: P }],
  ["history", (a) => a.history(P, { after: 1, seq: 2, bytes: false }), { cmd: "history", peer: P, after: 1, seq: 2, bytes: false }],
  ["log", (a) => a.log(), { cmd: "log" }],
  ["log", (a) => a.log({ bytes: false }), { cmd: "log", bytes: false }],
  ["decisions", (a) => a.decisions(P), { cmd: "decisions", peer: P }],
  ["deleteConversation", (a) => a.deleteConversation(P), { cmd: "delete_conversation", peer: P }],
  ["deleteForEveryone", (a) => a.deleteForEveryone(P), { cmd: "delete_for_everyone", peer: P }],
  ["clearHistory", (a) => a.clearHistory(P), { cmd: "clear_history", peer: P }],
  ["safetyNumber", (a) => a.safetyNumber(P), { cmd: "safety_number", peer: P }],
  ["mute", (a) => a.mute(P), { cmd: "mute", peer: P }],
  ["unmute", (a) => a.unmute(P), { cmd: "unmute", peer: P }],
  ["block", (a) => a.block(P), { cmd: "block", peer: P }],
  ["unblock", (a) => a.unblock(P), { cmd: "unblock", peer: P }],
  ["conversationFlags", (a) => a.conversationFlags(), { cmd: "conversation_flags" }],
  ["markRead", (a) => a.markRead(P), { cmd: "mark_read", peer: P }],
  ["setReadReceipts", (a) => a.setReadReceipts(false), { cmd: "set_read_receipts", on: false }],
  ["setPinned", (a) => a.setPinned(P, true), { cmd: "set_pinned", peer: P, on: true }],
  ["createGroup", (a) => a.createGroup("G", [P]), { cmd: "create_group", name: "G", members: [P] }],
  ["groupSend", (a) => a.groupSend(P, "x"), { cmd: "group_send", group: P, text: "x" }],
  ["leaveGroup", (a) => a.leaveGroup(P), { cmd: "leave_group", group: P }],
  ["setDisappearing", (a) => a.setDisappearing(P, 3600), { cmd: "set_disappearing", peer: P, secs: 3600 }],
  ["pairingCode", (a) => a.pairingCode(), { cmd: "pairing_code" }],
  ["addByPairing", (a) => a.addByPairing(" 12 "), { cmd: "add_by_pairing", code: " 12 " }],
  ["claimUsername", (a) => a.claimUsername("Bob"), { cmd: "claim_username", username: "Bob" }],
  ["addByUsername", (a) => a.addByUsername("bob"), { cmd: "add_by_username", username: "bob" }],
  ["addByUsername", (a) => a.addByUsername("bob", true), { cmd: "add_by_username", username: "bob", accept_new_account: true }],
  ["setVerified", (a) => a.setVerified(P), { cmd: "set_verified", peer: P }],
  ["unsetVerified", (a) => a.unsetVerified(P), { cmd: "unset_verified", peer: P }],
  [
    "sendAttachment",
    (a) => a.sendAttachment(P, "a.txt", "text/plain", "aGk="),
    { cmd: "send_attachment", peer: P, name: "a.txt", mime: "text/plain", data_b64: "aGk=" },
  ],
  ["backupExport", (a) => a.backupExport("secret pass"), { cmd: "backup_export", passphrase: "secret pass" }],
];
