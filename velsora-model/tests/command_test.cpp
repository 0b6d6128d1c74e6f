/*
 * Checks the JSON boundary of the command layer in both directions: request bodies become Command
 * values, and results or errors become reply envelopes. decode_cases holds one row for each
 * alternative, and the first test walks it by position, so decoding, name lookup and the state
 * flag are all held to the same order. Static assertions settle at compile time which structs
 * count as a command definition. The remaining decode tests probe the edges of what is accepted
 * and refused, partly through answer_command_body, which joins decoding, a handler and the written
 * reply. The response tests compare whole output strings, so key order and escaping are part of
 * what they hold.
 */
#include <gtest/gtest.h>

#include <velsora/model/command.hpp>
#include <velsora/model/command_results.hpp>

namespace velsora::model {
namespace {

namespace json = vl::json;
using namespace command;

// Both bodies of a row must decode to the same expected value, which ties the array form's
// positions to the object form's keys. The flag is written out by hand here, so changing a
// command's flag also means changing its row.
struct DecodeCase {
  bool changes_state;
  std::string object_body;
  std::string array_body;
  Command expected;
};

// For every alternative, in index order: whether it changes the account's state, one object
// body and one array body.
std::vector<DecodeCase> decode_cases() {
  // A row's position is its alternative's index, counted from 0, so a new command's row goes where
  // the command stands in Command. An array body gives the name first and then the fields by
  // position: ["send","p1","hi é"] fills peer and then text. The send row also spells é as an
  // escape in one body and as raw UTF-8 in the other, and both must give the bytes c3 a9.
  return {
      {false, R"({"cmd":"account_id"})", R"(["account_id"])", command::OwnAccountId{}},
      {true, R"({"cmd":"publish_self"})", R"(["publish_self"])", PublishSelf{}},
      {true, R"({"cmd":"add_contact","account_id":"ab"})", R"(["add_contact","ab"])",
       AddContact{"ab"}},
      {false, R"({"cmd":"can_send","peer":"p1"})", R"(["can_send","p1"])", CanSend{"p1"}},
      {true, R"({"cmd":"send","peer":"p1","text":"hi \u00e9"})", R"(["send","p1","hi é"])",
       Send{"p1", "hi \xc3\xa9"}},
      {true, R"({"cmd":"poll"})", R"(["poll"])", Poll{}},
      {false, R"({"cmd":"history","peer":"p"})", R"(["history","p"])",
       History{"p", std::nullopt, std::nullopt, std::nullopt}},
      {false, R"({"cmd":"log"})", R"(["log"])", Log{std::nullopt}},
      {false, R"({"cmd":"decisions","peer":"p"})", R"(["decisions","p"])", Decisions{"p"}},
      {false, R"({"cmd":"safety_number","peer":"p"})", R"(["safety_number","p"])",
       SafetyNumber{"p"}},
      {true, R"({"cmd":"delete_conversation","peer":"p"})", R"(["delete_conversation","p"])",
       DeleteConversation{"p"}},
      {true, R"({"cmd":"clear_history","peer":"p"})", R"(["clear_history","p"])",
       ClearHistory{"p"}},
      {true, R"({"cmd":"delete_for_everyone","peer":"p"})", R"(["delete_for_everyone","p"])",
       DeleteForEveryone{"p"}},
      {true, R"({"cmd":"mute","peer":"p"})", R"(["mute","p"])", Mute{"p"}},
      {true, R"({"cmd":"unmute","peer":"p"})", R"(["unmute","p"])", Unmute{"p"}},
      {true, R"({"cmd":"block","peer":"p"})", R"(["block","p"])", Block{"p"}},
      {true, R"({"cmd":"unblock","peer":"p"})", R"(["unblock","p"])", Unblock{"p"}},
      {false, R"({"cmd":"conversation_flags"})", R"(["conversation_flags"])", ConversationFlags{}},
      {true, R"({"cmd":"set_disappearing","peer":"p","secs":3600})",
       R"(["set_disappearing","p",3600])", SetDisappearing{"p", 3600}},
      {true, R"({"cmd":"pairing_code"})", R"(["pairing_code"])", PairingCode{}},
      {true, R"({"cmd":"add_by_pairing","code":"K7-22"})", R"(["add_by_pairing","K7-22"])",
       AddByPairing{"K7-22"}},
      {true, R"({"cmd":"claim_username","username":" Ann "})", R"(["claim_username"," Ann "])",
       ClaimUsername{" Ann "}},
      {true, R"({"cmd":"add_by_username","username":"bob"})", R"(["add_by_username","bob"])",
       AddByUsername{"bob", std::nullopt}},
      {true, R"({"cmd":"set_verified","peer":"p"})", R"(["set_verified","p"])", SetVerified{"p"}},
      {true, R"({"cmd":"unset_verified","peer":"p"})", R"(["unset_verified","p"])",
       UnsetVerified{"p"}},
      {true,
       R"({"cmd":"send_attachment","peer":"p","name":"a.txt","mime":"text/plain","data_b64":"aGk="})",
       R"(["send_attachment","p","a.txt","text/plain","aGk="])",
       SendAttachment{"p", "a.txt", "text/plain", "aGk="}},
      {false, R"({"cmd":"backup_export","passphrase":"correct horse"})",
       R"(["backup_export","correct horse"])", BackupExport{"correct horse"}},
      {true, R"({"cmd":"create_group","name":"Team","members":["a","b"]})",
       R"(["create_group","Team",["a","b"]])", CreateGroup{"Team", {"a", "b"}}},
      {true, R"({"cmd":"group_send","group":"g","text":"t"})", R"(["group_send","g","t"])",
       GroupSend{"g", "t"}},
      {true, R"({"cmd":"leave_group","group":"g"})", R"(["leave_group","g"])", LeaveGroup{"g"}},
      {false, R"({"cmd":"mark_read","peer":"p"})", R"(["mark_read","p"])", MarkRead{"p"}},
      {true, R"({"cmd":"set_read_receipts","on":true})", R"(["set_read_receipts",true])",
       SetReadReceipts{true}},
      {true, R"({"cmd":"set_pinned","peer":"p","on":false})", R"(["set_pinned","p",false])",
       SetPinned{"p", false}},
  };
}

// What the compiler refuses as a command: a struct without its name, its state flag or its
// fields, and one whose fields leave a member out, list one twice or belong to another struct.
namespace refused {
// Each struct in this namespace keeps the rest of a definition intact, equality included, so that
// its refusal can only come from the one thing it gets wrong. Breaking a second thing in any of
// them would make its assertion prove nothing.
struct NoName {
  static constexpr bool kChangesState = false;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const NoName&) const = default;
};
struct NoFlag {
  static constexpr std::string_view kName = "no_flag";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const NoFlag&) const = default;
};
// It has a member but no fields() at all, unlike NoName and NoFlag, whose empty tuple is a
// complete list because they hold no data.
struct NoFields {
  static constexpr std::string_view kName = "no_fields";
  static constexpr bool kChangesState = false;
  std::string peer;
  bool operator==(const NoFields&) const = default;
};
// Two members but one listed field: on could never be filled from a body, and the definition must
// be refused for that even though on is optional.
struct MemberLeftOut {
  static constexpr std::string_view kName = "member_left_out";
  static constexpr bool kChangesState = true;
  std::string peer;
  std::optional<bool> on;
  static constexpr auto fields() {
    return std::tuple{command::Field{"peer", &MemberLeftOut::peer}};
  }
  bool operator==(const MemberLeftOut&) const = default;
};
// The number of fields matches the number of members, and the two member pointers differ, so
// counting alone would let this through. Only comparing the keys shows that "peer" is claimed
// twice.
struct KeyTwice {
  static constexpr std::string_view kName = "key_twice";
  static constexpr bool kChangesState = true;
  std::string peer;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{command::Field{"peer", &KeyTwice::peer},
                      command::Field{"peer", &KeyTwice::text}};
  }
  bool operator==(const KeyTwice&) const = default;
};
// Count and key both look right here. What is wrong is the pointer's class: it points into
// CanSend, which also has a std::string called peer, so the type of the value gives no hint
// either.
struct OthersField {
  static constexpr std::string_view kName = "others_field";
  static constexpr bool kChangesState = false;
  std::string peer;
  static constexpr auto fields() { return std::tuple{command::Field{"peer", &CanSend::peer}}; }
  bool operator==(const OthersField&) const = default;
};
}  // namespace refused
// The accepted side keeps the refusals below meaningful, since a concept that refused everything
// would satisfy those as well. The four cover required fields, optional fields, no fields, and a
// command of the host.
static_assert(command::Definition<Send> && command::Definition<History> &&
              command::Definition<Poll> && command::Definition<StartNotices>);
// These are checked while compiling, so a concept that grows too lenient stops the build instead
// of failing a test run.
static_assert(!command::Definition<refused::NoName> && !command::Definition<refused::NoFlag> &&
              !command::Definition<refused::NoFields> &&
              !command::Definition<refused::MemberLeftOut> &&
              !command::Definition<refused::KeyTwice> &&
              !command::Definition<refused::OthersField>);

// A failed decode is recorded without ending the test, and a default Command is returned so that
// the caller's comparison still has a value to work on. That default holds the first alternative,
// which is also what the first row of decode_cases expects, so for that row only the EXPECT_TRUE
// here reveals a failure.
Command decode_ok(std::string_view body) {
  auto c = parse_command_json(body);
  EXPECT_TRUE(c) << body;
  return c ? std::move(*c) : Command{};
}

TEST(CommandDecode, EveryAlternativeInObjectAndArrayForm) {
  const auto cases = decode_cases();
  // Fatal on purpose: with a row too many or too few, the index checks in the loop would go wrong
  // for every row after the gap and bury the cause.
  ASSERT_EQ(cases.size(), kCommandCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Proves that the row stands at its alternative's index before i is used to look up names and
    // flags, so the checks below cannot compare one command's row with another command's entry.
    ASSERT_EQ(c.expected.index(), i);
    EXPECT_EQ(decode_ok(c.object_body), c.expected) << c.object_body;
    EXPECT_EQ(decode_ok(c.array_body), c.expected) << c.array_body;
    // Going from index to name and back must end at the same index, which also means that no two
    // commands can share a name.
    EXPECT_EQ(command_index_from_name(command_name(i)), i);
    // The flag can be asked for by index or by a decoded value. Both answers are held to the row,
    // so the two ways cannot drift apart.
    EXPECT_EQ(command_changes_state(i), c.changes_state) << command_name(i);
    EXPECT_EQ(changes_state(c.expected), c.changes_state) << command_name(i);
  }
}

// The host's own commands decode by the same rules, and are no command of the controller's.
TEST(CommandDecode, HostCommandsAreApartFromTheControllers) {
  // The third body carries the undeclared key x, which is ignored here just as it is for the
  // controller's commands.
  for (std::string_view body :
       {R"({"cmd":"start_notices"})", R"(["start_notices"])", R"({"cmd":"start_notices","x":1})"}) {
    EXPECT_EQ(parse_host_command_json(body), HostCommand{StartNotices{}}) << body;
    EXPECT_FALSE(parse_command_json(body)) << body;
    // A host command's name must not count as named in the controller parser's error, even though
    // the body itself is well formed.
    EXPECT_FALSE(parse_command_json(body).error().named) << body;
  }
  // Refused in turn: a command of the controller, one array element more than the command has
  // fields, a repeated cmd key, a name in the wrong case, an empty body, and an array without a
  // name.
  for (std::string_view body : {R"({"cmd":"poll"})", R"(["start_notices",1])",
                                R"({"cmd":"start_notices","cmd":"start_notices"})",
                                R"({"cmd":"Start_notices"})", "", "[]"}) {
    EXPECT_FALSE(parse_host_command_json(body)) << body;
  }
}

TEST(CommandDecode, NamesAreComparedByteForByte) {
  // These numbers are the rows of decode_cases counted from 0: send is the fifth row and
  // set_pinned the last of 33. Inserting a command ahead of either shifts the number, and the
  // expectation has to move with it.
  EXPECT_EQ(command_index_from_name("send"), 4u);
  EXPECT_EQ(command_index_from_name("set_pinned"), 32u);
  for (std::string_view name : {"Send", " send", "send ", "SEND", "", "frobnicate"}) {
    EXPECT_FALSE(command_index_from_name(name)) << name;
  }
  // The number 4 is a valid index, that of send, but a tag has to be the name as text. A body can
  // therefore never pick a command by its position.
  EXPECT_FALSE(read_command_tag(json::Value::number(4)));
  EXPECT_EQ(read_command_tag(json::Value::string("log")), 7u);
}

TEST(CommandDecode, AcceptedVariations) {
  struct Case {
    std::string body;
    Command expected;
  };
  // The outer object counts as a level too: 1 + 126 arrays makes 127 levels, which is still read.
  // The refused bodies of the next test hold the same text with 127 arrays, 128 levels in all, so
  // the two together pin the limit exactly.
  std::string deep = R"({"cmd":"poll","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // The rows show what a sender may vary: key order, escapes inside the command name, whitespace
  // around the body, and undeclared keys, among them "Text", which differs from a declared key
  // only in case. An optional field may be absent or null, and in an array the trailing ones may
  // be left off. A null in the middle keeps the later positions in place:
  // ["history","p",null,3,false] leaves after empty and sets seq to 3.
  const Case cases[] = {
      {R"({"peer":"p","text":"t","cmd":"send"})", Send{"p", "t"}},
      {R"({"cmd":"\u0073end","peer":"p","text":"t"})", Send{"p", "t"}},
      {R"({"cmd":"poll","peer":5})", Poll{}},
      {R"({"cmd":"send","peer":"p","text":"t","Text":"x","extra":{"a":[1,{"b":null}]}})",
       Send{"p", "t"}},
      {R"({"cmd":"send","peer":"","text":""})", Send{"", ""}},
      {R"({"cmd":"send","peer":"p","text":"t","account_id":7})", Send{"p", "t"}},
      // Repeats of undeclared keys, at any level, are nobody's concern.
      {R"({"cmd":"poll","x":1,"x":{"a":1,"a":2}})", Poll{}},
      {R"({"cmd":"decisions"})", Decisions{}},
      {R"({"cmd":"decisions","peer":null})", Decisions{}},
      {R"(["decisions"])", Decisions{}},
      {R"(["decisions",null])", Decisions{}},
      {R"({"cmd":"set_disappearing","peer":"p","secs":0})", SetDisappearing{"p", 0}},
      {R"({"cmd":"set_disappearing","peer":"p","secs":18446744073709551615})",
       SetDisappearing{"p", 18446744073709551615u}},
      {R"({"cmd":"create_group","name":"n","members":[]})", CreateGroup{"n", {}}},
      {"{\"cmd\":\"poll\"}\n", Poll{}},
      {" \t\r\n{\"cmd\":\"poll\"} \t\r\n", Poll{}},
      {deep, Poll{}},
      {R"({"cmd":"add_by_username","username":"bob","accept_new_account":true})",
       AddByUsername{"bob", true}},
      {R"({"cmd":"add_by_username","username":"bob","accept_new_account":null})",
       AddByUsername{"bob", std::nullopt}},
      {R"(["add_by_username","bob",false])", AddByUsername{"bob", false}},
      // The narrower reads: any of the trailing optional fields may be left out.
      {R"({"cmd":"history","peer":"p","after":7,"bytes":false})",
       History{"p", 7, std::nullopt, false}},
      {R"({"cmd":"history","peer":"p","seq":0,"after":null})",
       History{"p", std::nullopt, 0, std::nullopt}},
      {R"(["history","p",7])", History{"p", 7, std::nullopt, std::nullopt}},
      {R"(["history","p",null,3,false])", History{"p", std::nullopt, 3, false}},
      {R"({"cmd":"log","bytes":false})", Log{false}},
      {R"(["log",true])", Log{true}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_ok(c.body), c.expected) << c.body;
}

TEST(CommandDecode, RefusedBodiesGetTheFixedEnvelopeWithoutTheController) {
  // One array deeper than the accepted body in AcceptedVariations. The nesting sits under a key
  // that poll does not declare, so ignored members count towards the depth as well.
  const std::string too_deep =
      R"({"cmd":"poll","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Several rows are near misses of accepted bodies. The number for secs must be written as a
  // plain unsigned integer, so 60.0, 6e1 and -0 fail although their values are whole, and
  // 18446744073709551616 is one past the largest 64-bit value. A null peer fails for history,
  // where it is required, but passes for decisions, where it is optional. Repeating a declared key
  // is refused even when both values agree. The later rows break JSON itself: trailing text, a
  // comment, a byte order mark, a lone surrogate, a raw tab.
  const std::string refused[] = {
      "",
      "   ",
      "null",
      "5",
      "true",
      R"("send")",
      R"("{\"cmd\":\"poll\"}")",
      R"({})",
      R"([])",
      R"({"cmd":"Send","peer":"p","text":"t"})",
      R"({"cmd":" send","peer":"p","text":"t"})",
      R"({"cmd":"send ","peer":"p","text":"t"})",
      R"({"cmd":"frobnicate"})",
      R"({"cmd":5})",
      R"({"cmd":null})",
      R"({"peer":"p","text":"t"})",
      R"({"cmd":"poll","cmd":"poll"})",
      R"({"cmd":"poll","cmd":"log"})",
      R"({"cmd":"send","Peer":"p","text":"t"})",
      R"({"cmd":"send","peer":"p","peer":"p","text":"t"})",
      R"({"cmd":"history","peer":null})",
      R"({"cmd":"history","peer":"p","after":-1})",
      R"({"cmd":"history","peer":"p","after":"7"})",
      R"({"cmd":"history","peer":"p","seq":1.5})",
      R"({"cmd":"history","peer":"p","bytes":1})",
      R"(["history","p",1,2,true,4])",
      R"(["history"])",
      R"({"cmd":"log","bytes":"no"})",
      R"({"cmd":"history","peer":5})",
      R"({"cmd":"decisions","peer":5})",
      R"({"cmd":"decisions","peer":"a","peer":"a"})",
      R"({"cmd":"set_disappearing","peer":"p","secs":-1})",
      R"({"cmd":"set_disappearing","peer":"p","secs":1.5})",
      R"({"cmd":"set_disappearing","peer":"p","secs":60.0})",
      R"({"cmd":"set_disappearing","peer":"p","secs":6e1})",
      R"({"cmd":"set_disappearing","peer":"p","secs":18446744073709551616})",
      R"({"cmd":"set_disappearing","peer":"p","secs":"60"})",
      R"({"cmd":"set_disappearing","peer":"p","secs":-0})",
      R"({"cmd":"set_read_receipts","on":1})",
      R"({"cmd":"set_read_receipts","on":"true"})",
      R"({"cmd":"set_read_receipts","on":null})",
      R"({"cmd":"set_pinned","peer":"p","on":0})",
      R"({"cmd":"add_by_username","username":"bob","accept_new_account":"yes"})",
      R"({"cmd":"add_by_username","username":"bob","accept_new_account":1})",
      R"(["add_by_username","bob",true,true])",
      R"({"cmd":"create_group","name":"n","members":[1]})",
      R"({"cmd":"create_group","name":"n","members":"a"})",
      R"({"cmd":"create_group","name":"n","members":null})",
      R"(["poll",5])",
      R"(["send","p"])",
      R"(["send","p","t","x"])",
      R"(["decisions","p","q"])",
      R"([5,"p"])",
      R"(["Send","p","t"])",
      "{\"cmd\":\"poll\"}x",
      R"({"cmd":"poll"}{"cmd":"poll"})",
      R"({"cmd":"poll",})",
      R"({'cmd':'poll'})",
      "{\"cmd\":\"poll\"}/* c */",
      "\xEF\xBB\xBF{\"cmd\":\"poll\"}",
      R"({"cmd":"send","peer":"p","text":"\ud800"})",
      "{\"cmd\":\"send\",\"peer\":\"p\",\"text\":\"\xff\"}",
      "{\"cmd\":\"send\",\"peer\":\"p\",\"text\":\"a\tb\"}",
      too_deep,
  };
  for (const auto& body : refused) {
    bool called = false;
    // The handler would answer with success, so a body that slipped through would show twice: in
    // the flag and in the reply text. The reply is the same for every refused body and tells the
    // sender nothing about the reason.
    std::string reply = answer_command_body(body, [&](Command&&) {
      called = true;
      return success_response(json::Value::null());
    });
    EXPECT_EQ(reply, R"({"ok":false,"error":"malformed or unknown command"})") << body;
    EXPECT_FALSE(called) << body;
  }
}

TEST(CommandDecode, TheWorkerHandsTheDecodedCommandOn) {
  // The handler's return value becomes the reply. An empty unit result stands for success and is
  // written with a null result, so a command without data still has the "result" key.
  std::string reply = answer_command_body(R"({"cmd":"mute","peer":"p"})", [](Command&& c) {
    EXPECT_EQ(c, Command(Mute{"p"}));
    return unit_result_to_response({});
  });
  EXPECT_EQ(reply, R"({"ok":true,"result":null})");
}

TEST(CommandResponse, EveryEnvelopeShape) {
  json::Value result = json::Value::object();
  // "updated" is set before "messages" but is written after it, because object keys are sorted.
  // The array keeps its own order, b before a, as sorting applies to keys and not to elements.
  result.set("updated", strings_to_value_array(std::vector<std::string>{"b", "a"}));
  result.set("messages", json::Value::array());
  struct Case {
    CommandResponse response;
    std::string_view text;
  };
  // The "code" key appears for an unreachable service or a failed save, and is left out otherwise
  // instead of being written as null. With an empty second text, a save error also drops the "; "
  // that would precede it. The x in some raw string delimiters is needed because those texts
  // contain a closing parenthesis followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {success_response(result), R"({"ok":true,"result":{"messages":[],"updated":["b","a"]}})"},
      {success_response(json::Value::null()), R"({"ok":true,"result":null})"},
      {unit_result_to_response({}), R"({"ok":true,"result":null})"},
      {unit_result_to_response(std::unexpected(AppError(AppErrorKind::Blocked))),
       R"({"ok":false,"error":"that contact is blocked"})"},
      {error_to_response(AppError::transport("relay network error: timed out")),
       R"({"ok":false,"error":"transport failed: relay network error: timed out"})"},
      // A service that could not be reached says so in a code of its own.
      {error_to_response(
           AppError::transport("relay network error: timed out", AppError::Reach::Unreachable)),
       R"({"ok":false,"error":"transport failed: relay network error: timed out","code":"unreachable"})"},
      {error_to_response(
           AppError::client("directory transport failed", AppError::Reach::Unreachable)),
       R"({"ok":false,"error":"client error: directory transport failed","code":"unreachable"})"},
      // A save failure says so in a code of its own, beside its unchanged text.
      {error_to_response(AppError::save("No space left on device", "nothing was sent")),
       R"x({"ok":false,"error":"could not save this account (No space left on device); nothing was sent","code":"save_failed"})x"},
      {unit_result_to_response(std::unexpected(AppError::save("Read-only file system", ""))),
       R"x({"ok":false,"error":"could not save this account (Read-only file system)","code":"save_failed"})x"},
      // Only a Save error is one, whatever another error's words.
      {error_to_response(AppError::client("could not save this account (x)")),
       R"x({"ok":false,"error":"client error: could not save this account (x)"})x"},
      {malformed_command_response(), R"({"ok":false,"error":"malformed or unknown command"})"},
      {failure_response("decision serialization failed"),
       R"({"ok":false,"error":"decision serialization failed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_command_response(c.response), c.text);
    // The optional tells whether there is a result, not whether it is null: a success with a JSON
    // null still has a value. Exactly one of result and error is present, and ok must agree with
    // which one.
    EXPECT_EQ(c.response.ok, c.response.result.has_value());
    EXPECT_NE(c.response.result.has_value(), c.response.error.has_value());
  }
}

TEST(CommandResponse, ResultsAreSortedAtEveryLevelAndEscapedMinimally) {
  json::Value inner = json::Value::object();
  // The keys go in as zeta, alpha, al and must come out as al, alpha, zeta, the shorter key ahead
  // of the one it begins. The object sits inside an array inside the result, so the sorting has to
  // reach through both.
  inner.set("zeta", json::Value::number(-1));
  inner.set("alpha", json::Value::string("q\"\\\t\x01\b\f\n\r/\xc3\xa9"));
  inner.set("al", json::Value::boolean(false));
  json::Value result = json::Value::object();
  result.set("b", json::Value::array({inner}));
  // The largest unsigned 64-bit value has to be written digit for digit, which a detour through a
  // double would not manage.
  result.set("a", json::Value::number(std::uint64_t{18446744073709551615u}));
  // Sorting stops at the envelope, whose own order is set: ok comes first, and in a failure it
  // stands ahead of error although it would sort after it.
  EXPECT_EQ(write_command_response(success_response(result)),
            "{\"ok\":true,\"result\":{\"a\":18446744073709551615,\"b\":[{\"al\":false,"
            "\"alpha\":\"q\\\"\\\\\\t\\u0001\\b\\f\\n\\r/\xc3\xa9\",\"zeta\":-1}]}}");
  EXPECT_EQ(write_command_response(failure_response("bad \"x\"\n")),
            R"({"ok":false,"error":"bad \"x\"\n"})");
  // An error text that is not UTF-8 is written through the lossy conversion.
  EXPECT_EQ(write_command_response(failure_response("a\xff")),
            "{\"ok\":false,\"error\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace velsora::model
