#pragma once
// Contacts, for the controller's own sources (controller_contacts.cpp holds them): the commands
// that add a person (by id, pairing code or username) and the pairing code's notices.

#include <cstddef>
#include <optional>
#include <string>
#include <velsora/controller/controller.hpp>

namespace velsora::controller {

CommandResponse add_contact_command(AppController& c, const std::string& account_id);
CommandResponse pairing_code_command(AppController& c);
CommandResponse add_by_pairing_command(AppController& c, const std::string& code);
CommandResponse claim_username_command(AppController& c, const std::string& username);
CommandResponse add_by_username_command(AppController& c, const std::string& username,
                                        bool accept_new_account);
CommandResponse safety_number_command(AppController& c, const std::string& peer);

// How many first messages the card of the pairing code this account showed has opened; nothing
// when no code was shown or its card is no longer retained.
std::optional<std::size_t> pairing_card_opened(const AppController& c);
// After an envelope from sender opened: when it was that account's first message on the card
// of the shown pairing code (the count grew past opened_before), logs and returns the notice
// saying it used the code.
std::optional<ChatMessage> notice_pairing_used(AppController& c, const AccountId& sender,
                                               std::optional<std::size_t> opened_before);

}  // namespace velsora::controller
