// Contacts and discovery: publishing the own card, adding others by id, pairing code or
// username, and the safety number of a contact.

#include "controller_contacts.hpp"

#include <utility>
#include <velsora/client/cards.hpp>
#include <velsora/client/keytrans.hpp>
#include <velsora/session/safety_number.hpp>
#include <vl/crypto/encoding.hpp>

#include "controller_core.hpp"
#include "controller_groups.hpp"
#include "controller_outbound.hpp"

namespace velsora::controller {

using vl::json::Value;

namespace {

AppError client_error(const client::ClientError& e) { return client_app_error(e); }

CommandResponse fail(AppError e) { return model::error_to_response(std::move(e)); }

// A person whose id is one of our groups' would share that group's conversation.
CommandResponse group_id_taken() {
  return fail(
      AppError::group("this account id is the id of one of your groups; leave that group first"));
}

// The name as the page shows it: trimmed, ASCII letters lowered (for a valid username, the
// normalised name the client sends).
std::string display_username(std::string_view text) {
  // The set is spelled out, so trimming doesn't depend on the locale, and bytes of multi-byte
  // characters are never taken for spaces.
  auto is_space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
  };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  // For two spaces, "Alice" and a newline, b is 2 and e is 7, which leaves "Alice"; text that is
  // all spaces ends with b equal to e and gives an empty name.
  std::string out(text.substr(b, e - b));
  for (char& ch : out) {
    // Only A to Z change; every other byte, those of UTF-8 characters included, passes through as
    // it is.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string_view claim_status(client::ClaimOutcome outcome) {
  switch (outcome) {
    case client::ClaimOutcome::Created:
      return "created";
    case client::ClaimOutcome::NotCreated:
      return "already_owned";
    case client::ClaimOutcome::Taken:
      return "taken";
    case client::ClaimOutcome::Refused:
      return "rejected";
    case client::ClaimOutcome::Unavailable:
      return "unavailable";
  }
  // Reached only by a value outside the enumerators; the reply then still carries a status.
  return "unavailable";
}

}  // namespace

// The group check comes before the fetch, so an id that is refused costs no request. Adding
// someone already held replaces the stored card with the one just fetched.
CommandResponse add_contact_command(AppController& c, const std::string& account_id) {
  auto id = model::parse_account_id(account_id);
  if (!id) return fail(id.error());
  if (is_held_group(c, *id)) return group_id_taken();
  auto card = client::fetch_contact_card(*in(c).delivery.transport, *id);
  if (!card) return fail(client_error(card.error()));
  in(c).people.contacts.insert_or_assign(*id, std::move(*card));
  in(c).people.strangers.erase(*id);
  // This comes last because answer_held_invitations takes the inviter's invitations out of the
  // held list before it asks whether the inviter is a chosen contact. Called before the card is
  // stored and the stranger mark is gone, it could drop them unanswered.
  answer_held_invitations(c, *id);
  return model::unit_result_to_response({});
}

CommandResponse pairing_code_command(AppController& c) {
  std::optional<AppError> refused;
  auto code = publish_pairing_written_ahead(c, refused);
  // Two kinds of failure come back separately: refused is an error ready for the reply, while code
  // carries the client's own error, which is still to be translated. refused is looked at first.
  if (refused) return fail(*refused);
  if (!code) {
    if (code.error().kind == client::ClientErrorKind::Transport) {
      return fail(AppError::transport("pairing broker unreachable"));
    }
    return fail(client_error(code.error()));
  }
  // The card just made is the retained one; its one-time key names it among the cards kept.
  if (const auto& key = in(c).identity.client.card_use[0].one_time_key) {
    // The code is copied here because the reply below moves it out; the other order would keep a
    // moved-from string for the later notice.
    in(c).identity.pairing_shown = AppController::Identity::ShownPairing{*code, *key};
  }
  Value out = Value::object();
  out.set("code", Value::string(std::move(*code)));
  return model::success_response(std::move(out));
}

std::optional<std::size_t> pairing_card_opened(const AppController& c) {
  const auto& shown = in(c).identity.pairing_shown;
  if (!shown) return std::nullopt;
  // The card is found by its one-time key and not by its place: index 0 is relied on only at the
  // moment the code is made.
  for (const client::CardUse& use : in(c).identity.client.card_use) {
    if (use.one_time_key && *use.one_time_key == shown->one_time_key) return use.opened.size();
  }
  return std::nullopt;
}

// The caller must take opened_before from pairing_card_opened before it opens the envelope. With 0
// before and 1 after, the notice is logged; with 1 and 1, the envelope was not a first message on
// that card and nothing is logged.
std::optional<ChatMessage> notice_pairing_used(AppController& c, const AccountId& sender,
                                               std::optional<std::size_t> opened_before) {
  if (!opened_before) return std::nullopt;
  const std::optional<std::size_t> now = pairing_card_opened(c);
  if (!now || *now <= *opened_before) return std::nullopt;
  std::string text = "\xF0\x9F\xA4\x9D ";  // U+1F91D, a space
  text += "Added you with your pairing code ";
  // pairing_shown holds a value here, since pairing_card_opened gives a count only when a code has
  // been shown.
  text += in(c).identity.pairing_shown->code;
  text += " \xE2\x80\x94 compare safety numbers to be sure it is who you gave it to.";
  in(c).changes.conversation(ConversationId(sender));
  return log_marked_notice(c, model::Direction::Incoming, ConversationId(sender), std::move(text),
                           model::kPairingNotice);
}

CommandResponse add_by_pairing_command(AppController& c, const std::string& code) {
  auto card = client::fetch_pairing_card(*in(c).delivery.transport, code);
  if (!card) return fail(client_error(card.error()));
  // The id is known only from the card, so the group check has to follow the fetch here. It is
  // copied out because the card is moved into the contacts below.
  const AccountId id = card->bundle.account_id;
  if (is_held_group(c, id)) return group_id_taken();
  in(c).people.contacts.insert_or_assign(id, std::move(*card));
  in(c).people.strangers.erase(id);
  answer_held_invitations(c, id);
  Value out = Value::object();
  out.set("account_id", Value::string(vl::crypto::hex_encode(id.view())));
  return model::success_response(std::move(out));
}

CommandResponse claim_username_command(AppController& c, const std::string& username) {
  auto outcome =
      client::claim_username_with_pop(in(c).identity.client, *in(c).delivery.transport, username);
  if (!outcome) {
    if (outcome.error().kind == client::ClientErrorKind::Transport) {
      return fail(AppError::transport("username registry unreachable"));
    }
    return fail(client_error(outcome.error()));
  }
  std::string name = display_username(username);
  // NotCreated counts as success too: it is reported as "already_owned", so the name is this
  // account's. After any other outcome my_username keeps its earlier value.
  if (*outcome == client::ClaimOutcome::Created || *outcome == client::ClaimOutcome::NotCreated) {
    in(c).identity.my_username = name;
  }
  Value out = Value::object();
  // A name that is taken or rejected still gets a success response; the caller has to read the
  // status to learn whether the claim held.
  out.set("status", Value::string(std::string(claim_status(*outcome))));
  out.set("username", Value::string(std::move(name)));
  return model::success_response(std::move(out));
}

CommandResponse add_by_username_command(AppController& c, const std::string& username,
                                        bool accept_new_account) {
  std::optional<client::HybridPublicKeyBytes> log_key;
  // The first * reaches the optional, the second the key in it. Without a pin, log_key stays
  // empty.
  if (*in(c).identity.kt_log_pin) log_key = **in(c).identity.kt_log_pin;
  client::LookupOptions options;
  options.accept_new_account = accept_new_account;
  // Names added before the client remembered them are known by their aliases.
  const std::string name = display_username(username);
  for (const auto& [id, alias] : in(c).people.aliases) {
    // Several ids may carry the same alias, and each of them is passed on.
    if (alias == name) options.known_accounts.push_back(id);
  }
  auto found =
      client::lookup_username_verified(in(c).identity.client, *in(c).delivery.transport, username,
                                       *in(c).identity.kt_vrf_pin, log_key, options);
  if (!found) {
    if (found.error().kind == client::ClientErrorKind::Transport) {
      return fail(AppError::transport("username registry unreachable"));
    }
    return fail(client_error(found.error()));
  }
  // A pin is set only while there is none, so a later lookup never replaces it here. Both pins are
  // kept even when the group check below refuses the account.
  if (!*in(c).identity.kt_vrf_pin) in(c).identity.kt_vrf_pin = found->vrf_key;
  // From now on every lookup needs a head signed by this log and no roll-back of the last one.
  if (!*in(c).identity.kt_log_pin) in(c).identity.kt_log_pin = found->log_key;
  const AccountId id = found->account_id;
  if (is_held_group(c, id)) return group_id_taken();
  // Only the card is moved out of found; the two fetched flags are still read for the reply below.
  in(c).people.contacts.insert_or_assign(id, std::move(found->card));
  in(c).people.strangers.erase(id);
  in(c).people.aliases.insert_or_assign(id, name);
  answer_held_invitations(c, id);
  Value out = Value::object();
  out.set("account_id", Value::string(vl::crypto::hex_encode(id.view())));
  // The directory's word is all there is until the person has compared safety numbers.
  out.set("tofu", Value::boolean(found->vrf_key_fetched || found->log_key_fetched ||
                                 !in(c).people.verified.contains(id)));
  return model::success_response(std::move(out));
}

// The number is worked out from the stored card with no request to the directory, so the peer must
// already be in contacts. A missing card and a failed computation give the same error.
CommandResponse safety_number_command(AppController& c, const std::string& peer) {
  auto id = model::parse_account_id(peer);
  if (!id) return fail(id.error());
  auto card = in(c).people.contacts.find(*id);
  if (card == in(c).people.contacts.end())
    return fail(AppError(model::AppErrorKind::NoSessionOrCard));
  auto number = client::contact_safety_number(in(c).identity.client, card->second);
  if (!number) return fail(AppError(model::AppErrorKind::NoSessionOrCard));
  Value out = Value::object();
  out.set("digits", Value::string(number->digits));
  out.set("grouped", Value::string(session::format_safety_number(number->digits)));
  return model::success_response(std::move(out));
}

}  // namespace velsora::controller
