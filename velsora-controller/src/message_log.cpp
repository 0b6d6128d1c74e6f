// The message log's changes and bodies (see message_log.hpp).

#include <algorithm>
#include <utility>
#include <velsora/controller/message_log.hpp>
#include <vl/crypto/encoding.hpp>

namespace velsora::controller {

// An assigned log is another history: all of it is to be written.
MessageLog& MessageLog::operator=(const MessageLog& other) {
  if (this != &other) {
    messages_ = other.messages_;
    index_ = Index{};
    rewritten_ = true;
  }
  return *this;
}

MessageLog& MessageLog::operator=(MessageLog&& other) noexcept {
  if (this != &other) {
    messages_ = std::move(other.messages_);
    changed_ = std::move(other.changed_);
    removed_ = std::move(other.removed_);
    changed_set_ = std::move(other.changed_set_);
    index_ = std::exchange(other.index_, Index{});
    reshaped_ = other.reshaped_;
    rewritten_ = true;
    if (other.bodies_ != nullptr) bodies_ = other.bodies_;
    for (model::ChatMessage& m : messages_) hold_body(m);
  }
  return *this;
}

const model::ChatMessage* MessageLog::find_seq(std::uint64_t seq) const noexcept {
  // The log is in the order of its numbers, which only grow; one written otherwise by hand is
  // searched through.
  auto it =
      std::lower_bound(messages_.begin(), messages_.end(), seq,
                       [](const model::ChatMessage& m, std::uint64_t s) { return m.seq < s; });
  if (it != messages_.end() && it->seq == seq) return &*it;
  for (const model::ChatMessage& m : messages_)
    if (m.seq == seq) return &m;
  return nullptr;
}

void MessageLog::push_back(model::ChatMessage message) {
  hold_body(message);
  changed(message.seq);
  messages_.push_back(std::move(message));
}

void MessageLog::changed(std::uint64_t seq) {
  if (changed_set_.insert(seq).second) changed_.push_back(seq);
  std::erase(removed_, seq);
}

void MessageLog::removed(const model::ChatMessage& m) {
  if (m.att && bodies_ != nullptr) bodies_->drop(m.seq);
  if (changed_set_.erase(m.seq) != 0) std::erase(changed_, m.seq);
  if (std::find(removed_.begin(), removed_.end(), m.seq) == removed_.end())
    removed_.push_back(m.seq);
}

void MessageLog::changes_written() noexcept {
  changed_.clear();
  removed_.clear();
  changed_set_.clear();
  rewritten_ = false;
}

void MessageLog::hold_body(model::ChatMessage& m) {
  if (!m.att || bodies_ == nullptr) return;
  if (m.att->held_size) {
    // Named by reference in what was read: the bodies learn where it lies.
    if (m.att->held_digest) {
      bodies_->stored_at_start(m.seq, *m.att->held_size, *m.att->held_digest);
    } else {
      m.att->held_digest = bodies_->stored_digest(m.seq);
    }
    return;
  }
  auto bytes = vl::crypto::base64_decode_secret(m.att->data_b64);
  // A body that is no canonical base64 (never one this program made) stays where it is.
  if (!bytes) return;
  if (!bodies_->put(m.seq, bytes->view())) return;
  m.att->held_size = bytes->size();
  m.att->held_digest = bodies_->stored_digest(m.seq);
  vl::crypto::wipe(m.att->data_b64.data(), m.att->data_b64.size());
  // Assigning an empty string would keep the text's buffer (its few bytes fit inside the
  // string); swapping hands the buffer back, so a held body costs no memory beside its file.
  std::string().swap(m.att->data_b64);
}

void MessageLog::set_bodies(store::AttachmentBodies* bodies) {
  bodies_ = bodies;
  for (model::ChatMessage& m : messages_) hold_body(m);
}

}  // namespace velsora::controller

namespace velsora::controller {

void MessageLog::keep_bodies_in_store() {
  if (bodies_ == nullptr) return;
  for (model::ChatMessage& m : messages_) {
    if (!m.att || !m.att->held_size || m.att->held_digest) continue;
    // Where it cannot be moved, the body stays where it is and the next whole snapshot carries
    // it inline, as every earlier one did.
    m.att->held_digest = bodies_->keep_in_store(m.seq);
  }
}

}  // namespace velsora::controller
