// The controller's state as a whole: making one, its clock and randomness, its log of
// messages, and releasing it. What it sends and takes is in controller_outbound.cpp and
// controller_inbound.cpp.

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <velsora/controller/controller.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

#include "controller_core.hpp"

namespace velsora::controller {

// Takes ownership of the client, the transport and the environment; the log is then handed the
// same bodies that backup_export_command passes on when it seals the snapshot text.
AppController::AppController(client::Client c, std::unique_ptr<client::RelayTransport> t,
                             ControllerEnv e)
    : identity_(std::move(c)) {
  delivery_.transport = std::move(t);
  host_.env = std::move(e);
  chats_.log.set_bodies(host_.bodies);
}

// A clock supplied through the environment must count in seconds, because expire_transfers
// compares differences of this time with a limit in seconds.
std::int64_t AppController::now() const {
  if (host_.env.clock) return host_.env.clock();
  return static_cast<std::int64_t>(model::unix_now_secs());
}

vl::crypto::Random& AppController::random() const {
  return host_.env.random != nullptr ? *host_.env.random : vl::crypto::os_random();
}

const AccountId& AppController::account_id() const noexcept { return identity_.client.account_id; }

std::vector<AccountId> AppController::contact_ids() const {
  std::vector<AccountId> out;
  out.reserve(people_.contacts.size());
  for (const auto& [id, card] : people_.contacts) out.push_back(id);
  return out;
}

std::vector<GroupId> AppController::group_ids() const {
  std::vector<GroupId> out;
  out.reserve(groups_.groups.size());
  for (const auto& [id, meta] : groups_.groups) out.push_back(id);
  return out;
}

// The first key given stays. An empty key pins nothing and still returns true; once a key is
// pinned, every further non-empty one returns false, even the same key again.
bool AppController::pin_kt_vrf_key(vl::ByteView key) {
  if (key.empty()) return true;
  if (identity_.kt_vrf_pin->has_value()) return false;
  identity_.kt_vrf_pin = vl::Bytes(key.begin(), key.end());
  return true;
}

// Built with the transport's server time, not with now(), so the local clock plays no part in it.
client::RoutePop AppController::route_pop() {
  return client::make_route_pop(identity_.client, delivery_.transport->server_time());
}

std::vector<model::ConversationKey> ChangeTracking::take_conversations() {
  std::vector<model::ConversationKey> out(std::make_move_iterator(updated_.begin()),
                                          std::make_move_iterator(updated_.end()));
  updated_.clear();
  return out;
}

// Null without an engine, or when no state has ever been exported or restored. The pointer refers
// to last_state_, whose contents the next successful export or restore replaces.
const vl::crypto::SecretBytes* AppController::Groups::export_state() {
  if (!engine) return nullptr;
  auto exported = export_engine_state(*engine);
  // A failed export leaves the previous state in place, and the caller gets that one.
  if (exported) last_state_ = std::move(*exported);
  return last_state_ ? &*last_state_ : nullptr;
}

// The state is kept beside the engine so that export_state has something to return even if its
// first export fails; the two must belong together.
void AppController::Groups::restore(MlsEngine rebuilt, vl::ByteView state) {
  engine = std::move(rebuilt);
  last_state_ = vl::crypto::SecretBytes(state);
}

AppController new_controller(std::unique_ptr<client::RelayTransport> transport, ControllerEnv env) {
  // No controller exists yet to ask for random(), so the same choice is made here, before env is
  // moved away.
  vl::crypto::Random& rng = env.random != nullptr ? *env.random : vl::crypto::os_random();
  client::Client c = client::new_client(rng);
  return AppController(std::move(c), std::move(transport), std::move(env));
}

namespace {

// Appends m to the log with the next seq and the controller's time; returns a copy.
ChatMessage append_to_log(AppController& controller, ChatMessage m) {
  m.seq = *in(controller).chats.seq;
  m.ts = controller.now();
  in(controller).chats.log.push_back(m);
  // The counter moves on only after the message is in the log: with seq at 7, the message gets 7
  // and the next one 8. If push_back throws, the number is not used up.
  ++in(controller).chats.seq.edit();
  return m;
}

ChatMessage message_of(model::Direction direction, const ConversationId& conv, std::string text) {
  ChatMessage m;
  m.direction = direction;
  m.peer = vl::crypto::hex_encode(conv.view());
  m.text = std::move(text);
  return m;
}

}  // namespace

// The copy returned carries the seq the message was given; send_attachment_command uses it to set
// the digest, settle the pending mark or take the message out again.
ChatMessage log_message(AppController& controller, model::Direction direction,
                        const ConversationId& peer, std::string text,
                        std::optional<model::Attachment> att, std::optional<std::string> from) {
  ChatMessage m = message_of(direction, peer, std::move(text));
  m.att = std::move(att);
  m.from = std::move(from);
  // Writing to someone who reached us first makes them a contact this account chose.
  if (direction == model::Direction::Outgoing)
    in(controller).people.strangers.erase(AccountId(peer));
  return append_to_log(controller, std::move(m));
}

// Unlike log_message, this leaves the strangers alone even for an outgoing line, and the kind is
// set before the line enters the log.
ChatMessage log_marked_notice(AppController& controller, model::Direction direction,
                              const ConversationId& conv, std::string text, std::string_view kind) {
  ChatMessage m = message_of(direction, conv, std::move(text));
  m.notice = std::string(kind);
  return append_to_log(controller, std::move(m));
}

namespace {

// "1 hour", "2 days", "90 seconds": the largest unit the time is a whole number of.
std::string timer_words(std::uint64_t secs) {
  // The order matters, since the first unit that divides the time wins: 172800 gives "2 days",
  // while 5400 is no whole number of hours and gives "90 minutes".
  constexpr std::pair<std::uint64_t, std::string_view> kUnits[] = {
      {604'800, "week"}, {86'400, "day"}, {3'600, "hour"}, {60, "minute"}, {1, "second"}};
  for (const auto& [size, unit] : kUnits) {
    // Zero is divisible by every size, so the second test is what keeps it from becoming "0
    // weeks".
    if (secs % size != 0 || secs < size) continue;
    const std::uint64_t n = secs / size;
    return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
  }
  return std::to_string(secs) + " seconds";
}

}  // namespace

std::string timer_notice_text(bool own, std::uint64_t secs, bool group) {
  std::string text = "\xE2\x8F\xB1\xEF\xB8\x8F ";  // U+23F1 U+FE0F, a space
  text += own ? "You " : "The other person ";
  text += secs == 0 ? "turned disappearing messages off"
                    : "set disappearing messages to " + timer_words(secs);
  text += group ? " on this device." : ".";
  return text;
}

std::optional<ChatMessage> log_system_line(AppController& controller, const ConversationId& peer,
                                           std::string text) {
  const model::ConversationKey conv(peer);
  const std::vector<const ChatMessage*> held = in(controller).chats.log.conversation(conv);
  // Only the newest line is compared, so the same text is logged again once another message stands
  // between. A suppressed repeat marks no change.
  if (!held.empty() && held.back()->notice == model::kSystemNotice && held.back()->text == text)
    return std::nullopt;
  // Logged as Incoming, so a line of the account's own does not take the peer out of the
  // strangers.
  ChatMessage line = log_message(controller, model::Direction::Incoming, peer, std::move(text),
                                 std::nullopt, std::nullopt);
  const std::size_t at = in(controller).chats.log.size() - 1;
  in(controller).chats.log.edit(at).notice = std::string(model::kSystemNotice);
  // The line in the log was marked through its index; this is a separate copy and needs the mark
  // too.
  line.notice = std::string(model::kSystemNotice);
  in(controller).changes.conversation_and_state(conv);
  return line;
}

namespace {

// How many lines one of the account's own lines stands for: the count a folded line ends with,
// one for any other.
std::uint64_t lines_told(std::string_view text) {
  constexpr std::string_view kTimes = " times)";
  if (!text.ends_with(kTimes)) return 1;
  const std::string_view head = text.substr(0, text.size() - kTimes.size());
  // The last " (" is taken because the text may hold earlier ones, as in a quoted file name. "...
  // again. (3 times)" leaves the digits "3".
  const std::size_t open = head.rfind(" (");
  if (open == std::string_view::npos) return 1;
  std::uint64_t n = 0;
  const std::string_view digits = head.substr(open + 2);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // No digits, trailing characters, an overflow or a number below 2 all count as one line.
  return ec == std::errc() && end == digits.data() + digits.size() && n > 1 ? n : 1;
}

}  // namespace

// The text must itself start with kind, or the next call will not find this line to fold it.
std::optional<ChatMessage> log_folded_line(AppController& controller, const ConversationId& peer,
                                           std::string_view kind, std::string text) {
  const model::ConversationKey conv(peer);
  std::uint64_t told = 0;
  std::unordered_set<std::uint64_t> folded;
  for (const ChatMessage* m : in(controller).chats.log.conversation(conv)) {
    if (m->notice != model::kSystemNotice || !m->text.starts_with(kind)) continue;
    told += lines_told(m->text);
    // Numbers are collected, not the pointers, because the erase below changes the log they point
    // into.
    folded.insert(m->seq);
  }
  if (!folded.empty()) {
    in(controller).chats.log.erase_if([&](const ChatMessage& m) {
      return conv.names(m.peer) && folded.contains(m.seq);
    });
    // Earlier lines standing for 1 and 3 give told = 4, so the new line ends with "(5 times)".
    text += " (" + std::to_string(told + 1) + " times)";
  }
  return log_system_line(controller, peer, std::move(text));
}

// The caller's controller is left moved from. The inner braces end the client's life at once,
// while the rest of the state lasts until the function returns.
void drop_controller_state(AppController&& controller) noexcept {
  // The client's keys are wiped by its own release; take it down before anything else.
  AppController gone = std::move(controller);
  { client::Client keys = std::move(in(gone).identity.client); }
}

}  // namespace velsora::controller
