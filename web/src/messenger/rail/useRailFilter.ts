// The rail's tab and search, and the rows they leave.
import { useMemo, useState } from "react";
import type { ConversationRow } from "../../store/derived";
import type { Conversation, MessengerState } from "../../store/state";
import type { RailTab } from "./ConversationRail";
import { filterContacts, filterConversations, searchKey } from "./railRules";

export function useRailFilter(peers: ConversationRow[], conversations: Conversation[], groups: MessengerState["groups"]) {
  const [search, setSearch] = useState("");
  const [tab, setTab] = useState<RailTab>("messages");
  const key = searchKey(search);
  const rows = useMemo(
    () => (tab === "messages" ? filterConversations(peers, conversations, key) : filterContacts(peers, groups, key)),
    [tab, peers, conversations, groups, key],
  );
  return { search, setSearch, tab, setTab, key, rows };
}
