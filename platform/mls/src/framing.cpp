// Message framing (RFC 9420 section 6): signatures over FramedContentTBS, PrivateMessage
// encryption with the secret tree and sender-data protection, PublicMessage membership tags.

#include <algorithm>
#include <vl/crypto/secret.hpp>
#include <vl/mls/detail/group.hpp>

namespace vl::mls::detail {
namespace {

// Binds the clear header fields to the content ciphertext. Both sides rebuild these bytes from the
// message, so seal_private must fill the four fields before it calls this; a changed field makes
// decryption fail.
Bytes content_aad(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  w.opaque(m.authenticated_data);
  return std::move(w).take();
}
Bytes sender_data_aad(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  return std::move(w).take();
}
RatchetKind kind_of(ContentType t) {
  return t == ContentType::Application ? RatchetKind::Application : RatchetKind::Handshake;
}
// XORs the 4-byte guard into the first four nonce bytes and leaves the rest alone, so 0x0f with
// guard 0xf0 becomes 0xff. A fresh random guard keeps nonces apart should a generation be used
// twice. Nonce and guard must each hold at least 4 bytes.
Bytes guarded_nonce(ByteView nonce, ByteView guard) {
  Bytes n(nonce.begin(), nonce.end());
  for (std::size_t i = 0; i < 4; ++i) n[i] ^= guard[i];
  return n;
}
struct SenderData {
  std::uint32_t leaf = 0;
  std::uint32_t generation = 0;
  Bytes guard;
};
std::expected<SenderData, Error> open_sender_data(ByteView sender_data_secret,
                                                  const PrivateMessage& m) {
  // Key and nonce depend on the content ciphertext, which is why the sender seals this part last
  // and the receiver opens it first.
  SecretBytes sk = sender_data_key(sender_data_secret, m.ciphertext);
  SecretBytes sn = sender_data_nonce(sender_data_secret, m.ciphertext);
  auto sd = aead_open(sk.view(), sn.view(), sender_data_aad(m), m.encrypted_sender_data);
  if (!sd) return std::unexpected(Error::DecryptFailed);
  Reader r(sd->view());
  SenderData out;
  out.leaf = r.u32();
  out.generation = r.u32();
  ByteView guard = r.raw(4);
  if (!r.done()) return std::unexpected(Error::Malformed);
  out.guard.assign(guard.begin(), guard.end());
  return out;
}
// Decrypts and parses the content; the signature is the caller's to check.
std::expected<Authenticated, Error> open_content(const PrivateMessage& m, const SenderData& sd,
                                                 const KeyNonce& kn) {
  auto pt = aead_open(kn.key.view(), guarded_nonce(kn.nonce.view(), sd.guard), content_aad(m),
                      m.ciphertext);
  if (!pt) return std::unexpected(Error::DecryptFailed);
  Authenticated a;
  a.wire_format = WireFormat::PrivateMessage;
  a.content.group_id = m.group_id;
  a.content.epoch = m.epoch;
  a.content.sender = Sender{SenderType::Member, sd.leaf};
  a.content.authenticated_data = m.authenticated_data;
  a.content.content_type = m.content_type;
  Reader body(pt->view());
  // content_type must be set by now, because decode_body is not told the type in any other way.
  a.content.decode_body(body);
  a.auth = FramedContentAuthData::decode(body, m.content_type);
  if (!body.ok()) return std::unexpected(Error::Malformed);
  // What follows the body and auth data is padding. A non-zero byte there is refused, so extra
  // data cannot travel unsigned.
  ByteView padding = body.raw(body.remaining());
  if (!crypto::is_all_zero(padding)) return std::unexpected(Error::Malformed);
  return a;
}
// Checks against the current tree and context, so it fits messages of g's own epoch;
// open_past_application does the same check with kept keys. A blank leaf counts as a failed check.
bool verify_content(const GroupState& g, const Authenticated& a) {
  const LeafNode* leaf = g.tree.leaf(a.content.sender.index);
  if (!leaf) return false;
  return verify_with_label(leaf->signature_key, "FramedContentTBS",
                           framed_content_tbs(a.wire_format, a.content, g.context),
                           a.auth.signature);
}
// Input of the membership MAC: the signed bytes followed by the auth data, so the tag also covers
// the signature and, for a commit, the confirmation tag. Both must be in place first.
Bytes tbm(const GroupState& g, const Authenticated& a) {
  Writer w;
  w.raw(framed_content_tbs(a.wire_format, a.content, g.context));
  a.auth.encode(w, a.content.content_type);
  return std::move(w).take();
}

}  // namespace

Bytes framed_content_tbs(WireFormat wf, const FramedContent& content, const GroupContext& ctx) {
  Writer w;
  w.u16(kVersionMls10);
  w.u16(static_cast<std::uint16_t>(wf));
  content.encode(w);
  // The context ties the signature to one group state, so a signature made in another epoch does
  // not verify. Other sender types are signed without it.
  if (content.sender.type == SenderType::Member ||
      content.sender.type == SenderType::NewMemberCommit) {
    ctx.encode(w);
  }
  return std::move(w).take();
}

// Overwrites group id, epoch and sender from g, so the caller supplies just the type, body and
// authenticated data. The confirmation tag is left empty, since a commit's tag depends on this
// signature through the transcript hash.
Authenticated sign_content(const GroupState& g, FramedContent content, ByteView signature_seed,
                           WireFormat wf) {
  Authenticated a;
  a.wire_format = wf;
  content.group_id = g.context.group_id;
  content.epoch = g.context.epoch;
  content.sender = Sender{SenderType::Member, g.own_leaf};
  a.auth.signature = sign_with_label(signature_seed, "FramedContentTBS",
                                     framed_content_tbs(wf, content, g.context));
  a.content = std::move(content);
  return a;
}

// Uses up the next generation of the own ratchet in g. Sealing again from an older copy of g would
// hand out the same generation.
std::expected<PrivateMessage, Error> seal_private(GroupState& g, const Authenticated& a,
                                                  crypto::Random& random) {
  auto next = g.secret_tree.next(g.own_leaf, kind_of(a.content.content_type));
  if (!next) return std::unexpected(Error::Generation);
  auto& [generation, kn] = *next;
  PrivateMessage m;
  m.group_id = a.content.group_id;
  m.epoch = a.content.epoch;
  m.content_type = a.content.content_type;
  m.authenticated_data = a.content.authenticated_data;
  Bytes guard = random.bytes(4);
  Writer pt;
  a.content.encode_body(pt);
  a.auth.encode(pt, a.content.content_type);
  m.ciphertext =
      aead_seal(kn.key.view(), guarded_nonce(kn.nonce.view(), guard), content_aad(m), pt.bytes());
  Writer sd;
  sd.u32(g.own_leaf);
  sd.u32(generation);
  sd.raw(guard);
  SecretBytes sk = sender_data_key(g.sender_data_secret.view(), m.ciphertext);
  SecretBytes sn = sender_data_nonce(g.sender_data_secret.view(), m.ciphertext);
  m.encrypted_sender_data = aead_seal(sk.view(), sn.view(), sender_data_aad(m), sd.bytes());
  return m;
}

// Each step yields the input of the next: sender data names the leaf and generation, these give
// the content key, and the decrypted content holds the signature, which is checked last.
std::expected<Authenticated, Error> open_private(GroupState& g, const PrivateMessage& m) {
  if (m.group_id != g.context.group_id) return std::unexpected(Error::WrongGroup);
  if (m.epoch != g.context.epoch) return std::unexpected(Error::WrongEpoch);
  auto sd = open_sender_data(g.sender_data_secret.view(), m);
  if (!sd) return std::unexpected(sd.error());
  // The own leaf is refused along with blank ones: a member does not open what it sent itself.
  if (!g.tree.leaf(sd->leaf) || sd->leaf == g.own_leaf) return std::unexpected(Error::NotMember);
  auto kn = g.secret_tree.get(sd->leaf, kind_of(m.content_type), sd->generation);
  if (!kn) return std::unexpected(Error::Generation);
  auto a = open_content(m, *sd, *kn);
  if (!a) return a;
  if (!verify_content(g, *a)) return std::unexpected(Error::BadSignature);
  return a;
}

std::expected<Authenticated, Error> open_past_application(GroupState& g, const PrivateMessage& m) {
  if (m.group_id != g.context.group_id) return std::unexpected(Error::WrongGroup);
  auto past = std::find_if(g.past.begin(), g.past.end(),
                           [&](const PastEpoch& p) { return p.context.epoch == m.epoch; });
  // Handshakes of a past epoch never open: its handshake keys are not kept.
  if (past == g.past.end() || m.content_type != ContentType::Application) {
    // With first_epoch 5, a message of epoch 3 gives EpochBeforeJoin, while one of epoch 6, once
    // dropped from past, gives WrongEpoch.
    return std::unexpected(m.epoch < g.first_epoch ? Error::EpochBeforeJoin : Error::WrongEpoch);
  }
  auto sd = open_sender_data(past->sender_data_secret.view(), m);
  if (!sd) return std::unexpected(sd.error());
  auto sender = past->senders.find(sd->leaf);
  if (sender == past->senders.end()) return std::unexpected(Error::NotMember);
  auto kn = take_generation(sender->second.application, sd->generation);
  if (!kn) return std::unexpected(Error::Generation);
  auto a = open_content(m, *sd, *kn);
  if (!a) return a;
  // The kept key and context are used, not the current tree, because the sender may since have
  // changed its key or left the group.
  if (!verify_with_label(sender->second.signature_key, "FramedContentTBS",
                         framed_content_tbs(a->wire_format, a->content, past->context),
                         a->auth.signature))
    return std::unexpected(Error::BadSignature);
  return a;
}

// Gives no message for application data, which must not go out unencrypted. g must be at the epoch
// the content was signed in, as the membership key and context belong to it.
std::optional<PublicMessage> protect_public(const GroupState& g, const Authenticated& a) {
  if (a.content.content_type == ContentType::Application) return std::nullopt;
  PublicMessage m;
  m.content = a.content;
  m.auth = a.auth;
  if (a.content.sender.type == SenderType::Member) {
    SecretBytes tag = mac(g.membership_key.view(), tbm(g, a));
    m.membership_tag.assign(tag.view().begin(), tag.view().end());
  }
  return m;
}

std::expected<Authenticated, Error> open_public(const GroupState& g, const PublicMessage& m) {
  if (m.content.group_id != g.context.group_id) return std::unexpected(Error::WrongGroup);
  if (m.content.epoch != g.context.epoch) return std::unexpected(Error::WrongEpoch);
  if (m.content.sender.type != SenderType::Member) return std::unexpected(Error::Unsupported);
  if (!g.tree.leaf(m.content.sender.index)) return std::unexpected(Error::NotMember);
  Authenticated a{WireFormat::PublicMessage, m.content, m.auth};
  SecretBytes tag = mac(g.membership_key.view(), tbm(g, a));
  // The comparison time does not tell where the bytes differ. A bad tag and a bad signature give
  // the same error.
  if (!crypto::constant_time_equal(tag.view(), m.membership_tag))
    return std::unexpected(Error::BadSignature);
  if (!verify_content(g, a)) return std::unexpected(Error::BadSignature);
  return a;
}

}  // namespace vl::mls::detail
