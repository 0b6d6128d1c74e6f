// Runs the working group's vector files and the RFC 9180 transcription against the library.

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vl/crypto/encoding.hpp>
#include <vl/mls/detail/crypto.hpp>
#include <vl/mls/detail/group.hpp>
#include <vl/mls/detail/messages.hpp>
#include <vl/mls/detail/schedule.hpp>
#include <vl/mls/detail/tree.hpp>
#include <vl/mls/detail/vectors.hpp>

namespace vl::mls::vectors {
namespace {

using namespace vl::mls::detail;
using vl::json::Value;

// A case outcome: passed, failed (with the reason) or skipped (with the feature it needs).
struct Outcome {
  // Pass is the default, so a case function that reaches its final `return {}` reports success
  // with an empty reason.
  enum { Pass, Fail, Skip } result = Pass;
  std::string why;
};
Outcome fail(std::string why) { return {Outcome::Fail, std::move(why)}; }
// An empty reason is allowed and means a quiet skip: run counts the case but writes nothing to
// `diag`.
Outcome skip(std::string why) { return {Outcome::Skip, std::move(why)}; }

// For fields a case can't do without. The exception isn't caught in run, so one absent key ends
// the whole file instead of counting as a single failed case. Use has or is_null first where a
// field is optional.
const Value& field(const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  if (!v) throw std::runtime_error("missing field " + std::string(key));
  return *v;
}
bool has(const Value& obj, std::string_view key) { return obj.find(key) != nullptr; }
// Throws for a JSON null as well as for bad digits, because null is not a string. Callers with
// nullable fields, such as the path secrets in treekem, must test is_null before they get here.
Bytes hexv(const Value& v) {
  const std::string* s = v.as_string();
  if (!s) throw std::runtime_error("expected a hex string");
  auto b = crypto::hex_decode(*s);
  if (!b) throw std::runtime_error("bad hex");
  return *b;
}
Bytes hex(const Value& obj, std::string_view key) { return hexv(field(obj, key)); }
std::uint64_t num(const Value& obj, std::string_view key) {
  auto n = field(obj, key).as_u64();
  if (!n) throw std::runtime_error("expected a number in " + std::string(key));
  return *n;
}
std::uint32_t num32(const Value& obj, std::string_view key) {
  return static_cast<std::uint32_t>(num(obj, key));
}
std::string text(const Value& obj, std::string_view key) {
  const std::string* s = field(obj, key).as_string();
  if (!s) throw std::runtime_error("expected a string in " + std::string(key));
  return *s;
}
const vl::json::Array& arr(const Value& v) {
  const auto* a = v.as_array();
  if (!a) throw std::runtime_error("expected an array");
  return *a;
}
// The four-iterator form of std::equal also compares lengths, so a value that is merely a prefix
// of the other does not match. Taking views lets secrets be compared with plain Bytes.
bool eq(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A deterministic random source for the fresh operations the vectors ask for.
class CounterRandom final : public crypto::Random {
 public:
  // The stream is the hashes of the counter values 0, 1, 2 and so on, laid end to end. Unused
  // bytes of a block stay for the next call, so two calls for 16 bytes give the same output as one
  // call for 32. Each new object starts from counter 0 again, which makes every run repeatable.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      // Also true on the first call, when the block is empty and the position is 0, so no separate
      // set-up is needed.
      if (pos_ == block_.size()) {
        Bytes in(8);
        // Writes the counter with its lowest byte first: 258 becomes 02 01 followed by six zero
        // bytes.
        for (int i = 0; i < 8; ++i)
          in[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n_ >> (8 * i));
        ++n_;
        block_ = hash(in);
        pos_ = 0;
      }
      b = block_[pos_++];
    }
  }

 private:
  Bytes block_;
  std::size_t pos_ = 0;
  std::uint64_t n_ = 0;
};

// --- tree math, deserialization, messages ----------------------------------------------
Outcome tree_math(const Value& c) {
  // Checks the array layout of the tree, where leaves sit at even indices and parents at odd ones.
  // With 4 leaves there are 7 nodes and the root is 3; node 1 has left child 0, right child 2,
  // parent 3 and sibling 5.
  std::uint32_t n = num32(c, "n_leaves");
  if (num32(c, "n_nodes") != tm::node_width(n)) return fail("n_nodes");
  if (num32(c, "root") != tm::root(n)) return fail("root");
  std::uint32_t w = tm::node_width(n);
  // Compares one JSON list with a function of the node index. The list needs exactly one entry per
  // node, and a null entry must match an empty optional, so a relative that should not exist is
  // checked as strictly as one that should.
  auto check = [&](std::string_view key, auto fn) -> bool {
    const auto& list = arr(field(c, key));
    if (list.size() != w) return false;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::optional<std::uint32_t> want;
      if (!list[x].is_null()) want = static_cast<std::uint32_t>(*list[x].as_u64());
      if (fn(x) != want) return false;
    }
    return true;
  };
  std::uint32_t r = tm::root(n);
  // The second argument is evaluated before opt runs, so the tm function is called even for nodes
  // that have no such relative. The flag only decides whether its result is kept.
  auto opt = [](bool present, std::uint32_t v) {
    return present ? std::optional<std::uint32_t>(v) : std::nullopt;
  };
  // Nodes at level 0 are leaves and have no children, so the vector holds null for them.
  if (!check("left", [&](std::uint32_t x) { return opt(tm::level(x) > 0, tm::left(x)); }))
    return fail("left");
  if (!check("right", [&](std::uint32_t x) { return opt(tm::level(x) > 0, tm::right(x)); }))
    return fail("right");
  // Only the root lacks a parent, and for the same reason a sibling.
  if (!check("parent", [&](std::uint32_t x) { return opt(x != r, tm::parent(x, n)); }))
    return fail("parent");
  if (!check("sibling", [&](std::uint32_t x) { return opt(x != r, tm::sibling(x, n)); }))
    return fail("sibling");
  return {};
}

Outcome deserialization(const Value& c) {
  // Checks the length prefix in both directions. Re-encoding matters because a length has just one
  // valid form, the shortest: 63 is the single byte 3f, while 64 needs the two bytes 40 40.
  Bytes h = hex(c, "vlbytes_header");
  Reader r(h);
  std::size_t len = r.varint();
  if (!r.done()) return fail("header does not decode");
  if (len != num(c, "length")) return fail("length");
  Writer w;
  w.varint(len);
  if (!eq(w.bytes(), h)) return fail("re-encoding");
  return {};
}

// True only if the bytes decode as a T and encode back to exactly the same bytes. The second half
// catches a codec that drops or normalises a field, which decoding alone would not show.
template <class T>
bool round_trips(ByteView b) {
  auto v = decode_all<T>(b);
  return v && eq(encode_one(*v), b);
}
// Proposal bodies travel without their type; decode them behind it.
bool proposal_body_round_trips(ProposalType t, ByteView b) {
  // The type goes in front as two bytes, high byte first, as a full Proposal carries it. For Add,
  // type 1 in RFC 9420, the prefix is 00 01.
  Bytes with_type{static_cast<std::uint8_t>(static_cast<std::uint16_t>(t) >> 8),
                  static_cast<std::uint8_t>(t)};
  append(with_type, b);
  return round_trips<Proposal>(with_type);
}
Outcome messages(const Value& c) {
  // These fields hold complete messages with their version and wire format in front, so they all
  // decode as MlsMessage whatever the body is.
  for (auto key : {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_application",
                   "public_message_proposal", "public_message_commit", "private_message"}) {
    if (!round_trips<MlsMessage>(hex(c, key))) return fail(key);
  }
  {
    // A node list has its own encode and decode functions and doesn't go through round_trips, so
    // the same two checks are spelled out: no bytes left over, and an identical re-encoding.
    Bytes b = hex(c, "ratchet_tree");
    Reader r(b);
    NodeList nl = decode_node_list(r);
    if (!r.done()) return fail("ratchet_tree");
    Writer w;
    encode_node_list(w, nl);
    if (!eq(w.bytes(), b)) return fail("ratchet_tree re-encoding");
  }
  // From here on the fields hold bare structures without the message wrapper.
  if (!round_trips<GroupSecrets>(hex(c, "group_secrets"))) return fail("group_secrets");
  if (!round_trips<Commit>(hex(c, "commit"))) return fail("commit");
  const std::pair<const char*, ProposalType> bodies[] = {
      {"add_proposal", ProposalType::Add},
      {"update_proposal", ProposalType::Update},
      {"remove_proposal", ProposalType::Remove},
      {"pre_shared_key_proposal", ProposalType::Psk},
      {"re_init_proposal", ProposalType::ReInit},
      {"external_init_proposal", ProposalType::ExternalInit},
      {"group_context_extensions_proposal", ProposalType::GroupContextExtensions}};
  for (const auto& [key, type] : bodies) {
    if (!proposal_body_round_trips(type, hex(c, key))) return fail(key);
  }
  return {};
}

// --- crypto basics, HPKE ----------------------------------------------------------------
Outcome crypto_basics(const Value& c) {
  {
    const Value& v = field(c, "ref_hash");
    if (ref_hash(text(v, "label"), hex(v, "value")) != hex(v, "out")) return fail("ref_hash");
  }
  {
    const Value& v = field(c, "expand_with_label");
    auto out =
        expand_with_label(hex(v, "secret"), text(v, "label"), hex(v, "context"), num(v, "length"));
    if (!eq(out.view(), hex(v, "out"))) return fail("expand_with_label");
  }
  {
    const Value& v = field(c, "derive_secret");
    if (!eq(derive_secret(hex(v, "secret"), text(v, "label")).view(), hex(v, "out")))
      return fail("derive_secret");
  }
  {
    const Value& v = field(c, "derive_tree_secret");
    auto out = derive_tree_secret(hex(v, "secret"), text(v, "label"), num32(v, "generation"),
                                  num(v, "length"));
    if (!eq(out.view(), hex(v, "out"))) return fail("derive_tree_secret");
  }
  {
    const Value& v = field(c, "sign_with_label");
    Bytes pub = hex(v, "pub"), content = hex(v, "content");
    std::string label = text(v, "label");
    // Checks the vector's signature first, then that the private key belongs to the public one,
    // and only then a signature made here. In that order a mismatched key pair is reported as such
    // and not as a signing error.
    if (!verify_with_label(pub, label, content, hex(v, "signature"))) return fail("verify");
    if (ed25519_public(hex(v, "priv")) != pub) return fail("signature key pair");
    if (!verify_with_label(pub, label, content, sign_with_label(hex(v, "priv"), label, content)))
      return fail("fresh signature");
  }
  {
    const Value& v = field(c, "encrypt_with_label");
    Bytes priv = hex(v, "priv"), ctx = hex(v, "context"), pt = hex(v, "plaintext");
    std::string label = text(v, "label");
    // Encryption draws a fresh ephemeral key, so a new ciphertext can't be compared with the
    // vector's. The vector's ciphertext tests decryption against known output, and a fresh
    // encryption is then tested by decrypting it again.
    auto got = decrypt_with_label(priv, label, ctx, hex(v, "kem_output"), hex(v, "ciphertext"));
    if (!got || !eq(got->view(), pt)) return fail("decrypt_with_label");
    CounterRandom rnd;
    auto fresh = encrypt_with_label(hex(v, "pub"), label, ctx, pt, rnd);
    if (!fresh) return fail("encrypt_with_label");
    auto back = decrypt_with_label(priv, label, ctx, fresh->kem_output, fresh->ciphertext);
    if (!back || !eq(back->view(), pt)) return fail("fresh encryption round trip");
  }
  return {};
}

Outcome hpke_case(const Value& c) {
  // In RFC 9180 these ids mean X25519 with HKDF-SHA256, HKDF-SHA256 and AES-128-GCM, the
  // combination that cipher suite 1 of MLS uses. The HPKE vectors carry these ids instead of a
  // cipher suite number, so the case filters itself.
  if (num(c, "kem_id") != 0x20 || num(c, "kdf_id") != 1 || num(c, "aead_id") != 1)
    return skip("another HPKE suite");
  auto mode = static_cast<HpkeMode>(num(c, "mode"));
  auto e = hpke_derive_key_pair(hex(c, "ikmE"));
  auto r = hpke_derive_key_pair(hex(c, "ikmR"));
  if (!eq(e.secret_key.view(), hex(c, "skEm")) || e.public_key != hex(c, "pkEm"))
    return fail("DeriveKeyPair(ikmE)");
  if (!eq(r.secret_key.view(), hex(c, "skRm")) || r.public_key != hex(c, "pkRm"))
    return fail("DeriveKeyPair(ikmR)");
  // These stay empty unless the vector's mode uses them: the psk fields appear in the PSK modes
  // and ikmS in the authenticated ones. The set-up calls below receive the empty values together
  // with the mode.
  Bytes psk, psk_id, sk_s, pk_s;
  if (has(c, "psk")) {
    psk = hex(c, "psk");
    psk_id = hex(c, "psk_id");
  }
  if (has(c, "ikmS")) {
    auto s = hpke_derive_key_pair(hex(c, "ikmS"));
    if (!eq(s.secret_key.view(), hex(c, "skSm")) || s.public_key != hex(c, "pkSm"))
      return fail("DeriveKeyPair(ikmS)");
    sk_s.assign(s.secret_key.view().begin(), s.secret_key.view().end());
    pk_s = s.public_key;
  }
  Bytes info = hex(c, "info");
  // The last two members are the sender's authentication keys, private then public. The sender
  // passes only the private key here and the receiver passes only the public one below, as two
  // real parties would.
  HpkeSetupOptions so{mode, psk, psk_id, sk_s, {}};
  // Passing ikmE fixes the ephemeral key, which would otherwise be random. Only because of that
  // can enc and every later secret be compared with the vector.
  auto sender = hpke_setup_sender(r.public_key, info, hex(c, "ikmE"), so);
  if (!sender) return fail("SetupS");
  if (sender->enc != hex(c, "enc")) return fail("enc");
  HpkeContext& sc = sender->context;
  if (!eq(sc.shared_secret.view(), hex(c, "shared_secret"))) return fail("shared_secret");
  if (!eq(sc.key.view(), hex(c, "key")) || !eq(sc.base_nonce.view(), hex(c, "base_nonce")) ||
      !eq(sc.exporter_secret.view(), hex(c, "exporter_secret")))
    return fail("key schedule");
  HpkeSetupOptions ro{mode, psk, psk_id, {}, pk_s};
  auto receiver = hpke_setup_receiver(sender->enc, r.secret_key.view(), info, ro);
  if (!receiver || !eq(receiver->shared_secret.view(), sc.shared_secret.view()) ||
      !eq(receiver->key.view(), sc.key.view()))
    return fail("SetupR");
  // Each entry is sealed directly with the key and nonce, then opened through the receiver's
  // context, so the nonce calculation is tested alone as well as inside open.
  for (const auto& enc : arr(field(c, "encryptions"))) {
    std::uint64_t seq = num(enc, "sequence_number");
    Bytes nonce = sc.nonce_for(seq);
    if (nonce != hex(enc, "nonce")) return fail("nonce");
    Bytes ct = aead_seal(sc.key.view(), nonce, hex(enc, "aad"), hex(enc, "pt"));
    if (ct != hex(enc, "ct")) return fail("Seal");
    // The context normally counts messages itself, but the listed sequence numbers may have gaps,
    // so the number is set by hand before each open.
    receiver->sequence = seq;
    auto pt = receiver->open(hex(enc, "aad"), ct);
    if (!pt || !eq(pt->view(), hex(enc, "pt"))) return fail("Open");
    ct[0] ^= 1;
    // Put back so that the second attempt uses the right nonce. Otherwise a counter moved on by
    // the first open could cause the rejection, and the test would say nothing about the changed
    // byte.
    receiver->sequence = seq;
    if (receiver->open(hex(enc, "aad"), ct)) return fail("Open accepted a changed ciphertext");
  }
  // Exports come from the receiver's context. Its exporter secret was not compared after SetupR,
  // so this is where it is checked.
  for (const auto& ex : arr(field(c, "exports"))) {
    auto out = receiver->export_secret(hex(ex, "exporter_context"), num(ex, "L"));
    if (!eq(out.view(), hex(ex, "exported_value"))) return fail("Export");
  }
  // Set-up with another psk must still succeed, because nothing at that stage tells the receiver
  // that the psks differ. The difference has to show in the key, so both a failed set-up and an
  // equal key count as failures.
  if (!psk.empty()) {
    Bytes wrong = psk;
    wrong[0] ^= 1;
    HpkeSetupOptions bad{mode, wrong, psk_id, {}, pk_s};
    auto other = hpke_setup_receiver(sender->enc, r.secret_key.view(), info, bad);
    if (!other || eq(other->key.view(), sc.key.view())) return fail("a wrong psk gave the key");
  }
  return {};
}

// --- secret tree, key schedule, psk, transcript -----------------------------------------
Outcome secret_tree(const Value& c) {
  const Value& sd = field(c, "sender_data");
  // The sender data key and nonce depend on the ciphertext as well as on the secret, so both are
  // passed to each derivation.
  Bytes sds = hex(sd, "sender_data_secret"), ct = hex(sd, "ciphertext");
  if (!eq(sender_data_key(sds, ct).view(), hex(sd, "key"))) return fail("sender data key");
  if (!eq(sender_data_nonce(sds, ct).view(), hex(sd, "nonce"))) return fail("sender data nonce");
  const auto& leaves = arr(field(c, "leaves"));
  // The number of entries in `leaves` sets the size of the tree. It must match the group's, since
  // the secrets of the leaves depend on the shape of the tree above them.
  SecretTree st(hex(c, "encryption_secret"), static_cast<std::uint32_t>(leaves.size()));
  for (std::uint32_t i = 0; i < leaves.size(); ++i) {
    for (const auto& g : arr(leaves[i])) {
      std::uint32_t gen = num32(g, "generation");
      auto hs = st.peek(i, RatchetKind::Handshake, gen);
      auto app = st.peek(i, RatchetKind::Application, gen);
      if (!eq(hs.key.view(), hex(g, "handshake_key")) ||
          !eq(hs.nonce.view(), hex(g, "handshake_nonce")))
        return fail("handshake ratchet of leaf " + std::to_string(i));
      if (!eq(app.key.view(), hex(g, "application_key")) ||
          !eq(app.nonce.view(), hex(g, "application_nonce")))
        return fail("application ratchet of leaf " + std::to_string(i));
    }
  }
  return {};
}

Outcome key_schedule_case(const Value& c) {
  Bytes group_id = hex(c, "group_id");
  // Holds the init secret that enters the next epoch. Only the first comes from the vector; after
  // that each epoch uses the one computed for the epoch before, so the epochs must run in file
  // order.
  SecretBytes init(hex(c, "initial_init_secret"));
  std::uint64_t epoch = 0;
  for (const auto& e : arr(field(c, "epochs"))) {
    GroupContext gc;
    gc.group_id = group_id;
    // Epoch numbers aren't read from the vector but counted from 0. The comparison of the encoded
    // context below confirms them.
    gc.epoch = epoch++;
    gc.tree_hash = hex(e, "tree_hash");
    gc.confirmed_transcript_hash = hex(e, "confirmed_transcript_hash");
    Bytes ctx = gc.bytes();
    // Checked before the key schedule because the context feeds into it. An encoding error is then
    // reported here and not as a wrong joiner secret.
    if (ctx != hex(e, "group_context")) return fail("group_context");
    auto s = key_schedule(init.view(), hex(e, "commit_secret"), hex(e, "psk_secret"), ctx);
    // The names serve as JSON keys and as failure reasons. The pointers refer to members of `s`,
    // so nothing may be moved out of it until the loop is done.
    const std::pair<const char*, const SecretBytes*> outs[] = {
        {"joiner_secret", &s.joiner_secret},
        {"welcome_secret", &s.welcome_secret},
        {"init_secret", &s.init_secret},
        {"sender_data_secret", &s.sender_data_secret},
        {"encryption_secret", &s.encryption_secret},
        {"exporter_secret", &s.exporter_secret},
        {"epoch_authenticator", &s.epoch_authenticator},
        {"external_secret", &s.external_secret},
        {"confirmation_key", &s.confirmation_key},
        {"membership_key", &s.membership_key},
        {"resumption_psk", &s.resumption_psk}};
    for (const auto& [key, value] : outs) {
      if (!eq(value->view(), hex(e, key))) return fail(key);
    }
    // The external secret isn't a private key itself; it is the input from which the external key
    // pair is derived.
    if (hpke_derive_key_pair(s.external_secret.view()).public_key != hex(e, "external_pub"))
      return fail("external_pub");
    const Value& ex = field(e, "exporter");
    auto out = mls_exporter(s.exporter_secret.view(), text(ex, "label"), hex(ex, "context"),
                            num(ex, "length"));
    if (!eq(out.view(), hex(ex, "secret"))) return fail("exporter");
    // Comes last because init_secret is among the values compared above.
    init = std::move(s.init_secret);
  }
  return {};
}

Outcome psk_secret_case(const Value& c) {
  // The list keeps the order of the vector. Each psk is mixed in with its position and the total
  // count, so the same psks in another order give a different result.
  std::vector<PskInput> psks;
  for (const auto& p : arr(field(c, "psks"))) {
    PskInput in;
    in.id.psk_type = kPskExternal;
    in.id.psk_id = hex(p, "psk_id");
    in.id.psk_nonce = hex(p, "psk_nonce");
    in.psk = hex(p, "psk");
    psks.push_back(std::move(in));
  }
  if (!eq(psk_secret(psks).view(), hex(c, "psk_secret"))) return fail("psk_secret");
  return {};
}

Outcome transcript(const Value& c) {
  // The content must be read before the authentication data, since the content type decides
  // whether a confirmation tag follows the signature. Only commits carry one, and only commits
  // enter the transcript.
  Bytes ac = hex(c, "authenticated_content");
  Reader r(ac);
  auto wf = static_cast<WireFormat>(r.u16());
  FramedContent content = FramedContent::decode(r);
  auto auth = FramedContentAuthData::decode(r, content.content_type);
  if (!r.done() || content.content_type != ContentType::Commit)
    return fail("authenticated_content is not a commit");
  // Follows the transcript through one commit. The old interim hash, the content and the signature
  // give the confirmed hash; a MAC over that with the confirmation key gives the tag; the
  // confirmed hash and the tag give the new interim hash. The tag can't be covered by the
  // confirmed hash because it is computed from it.
  Bytes confirmed = confirmed_transcript_hash(hex(c, "interim_transcript_hash_before"), wf, content,
                                              auth.signature);
  if (confirmed != hex(c, "confirmed_transcript_hash_after")) return fail("confirmed hash");
  if (!eq(mac(hex(c, "confirmation_key"), confirmed).view(), auth.confirmation_tag))
    return fail("confirmation tag");
  if (interim_transcript_hash(confirmed, auth.confirmation_tag) !=
      hex(c, "interim_transcript_hash_after"))
    return fail("interim hash");
  return {};
}

// --- trees ------------------------------------------------------------------------------
std::optional<RatchetTree> tree_from(ByteView b) {
  // Bytes left over after the node list count as a decoding failure, the same as a list that
  // from_list turns down.
  Reader r(b);
  NodeList nl = decode_node_list(r);
  if (!r.done()) return std::nullopt;
  return RatchetTree::from_list(nl);
}
Bytes tree_bytes(const RatchetTree& t) {
  Writer w;
  encode_node_list(w, t.to_list());
  return std::move(w).take();
}

Outcome tree_validation(const Value& c) {
  auto tree = tree_from(hex(c, "tree"));
  if (!tree) return fail("tree does not decode");
  const auto& res = arr(field(c, "resolutions"));
  const auto& hashes = arr(field(c, "tree_hashes"));
  // The loop below indexes both lists by node, so their lengths must equal the tree's width before
  // it starts.
  if (res.size() != tree->width() || hashes.size() != tree->width()) return fail("node count");
  // Hashes are obtained in two ways, all at once here and node by node in the loop. Both must
  // agree with the vector, so a change to one method that the other doesn't follow shows up.
  auto all = tree->all_hashes();
  for (std::uint32_t x = 0; x < tree->width(); ++x) {
    std::vector<std::uint32_t> want;
    for (const auto& v : arr(res[x])) want.push_back(static_cast<std::uint32_t>(*v.as_u64()));
    // Compares order as well as content. Path secrets are encrypted to the nodes of a resolution
    // in sequence, so the right nodes in another order would still be wrong.
    if (tree->resolution(x) != want) return fail("resolution of node " + std::to_string(x));
    if (all[x] != hexv(hashes[x]) || tree->tree_hash(x) != all[x])
      return fail("tree hash of node " + std::to_string(x));
  }
  if (!tree->parent_hashes_valid()) return fail("parent hashes");
  Bytes group_id = hex(c, "group_id");
  for (std::uint32_t l = 0; l < tree->n_leaves(); ++l) {
    const LeafNode* leaf = tree->leaf(l);
    // Blank leaves are valid in a tree and have no signature to check.
    if (!leaf) continue;
    // The group id and leaf index are passed because leaves that come from an update or a commit
    // are signed over them, which ties the leaf to its place in one group.
    if (!verify_with_label(leaf->signature_key, "LeafNodeTBS", leaf->tbs(group_id, l),
                           leaf->signature))
      return fail("leaf signature " + std::to_string(l));
  }
  return {};
}

Outcome tree_operations(const Value& c) {
  auto tree = tree_from(hex(c, "tree_before"));
  if (!tree) return fail("tree_before does not decode");
  if (tree->root_hash() != hex(c, "tree_hash_before")) return fail("tree_hash_before");
  auto proposal = decode_all<Proposal>(hex(c, "proposal"));
  if (!proposal) return fail("proposal does not decode");
  // Only Update needs the sender, since that proposal doesn't name the leaf it replaces. Remove
  // carries its own index, and add_leaf is given no position.
  std::uint32_t sender = num32(c, "proposal_sender");
  switch (proposal->type) {
    case ProposalType::Add:
      tree->add_leaf(proposal->add->leaf_node);
      break;
    case ProposalType::Remove:
      if (!tree->leaf(proposal->removed)) return fail("remove names a blank leaf");
      tree->remove_leaf(proposal->removed);
      break;
    case ProposalType::Update:
      if (!tree->leaf(sender)) return fail("update from a blank leaf");
      apply_update(*tree, sender, *proposal->update);
      break;
    default:
      return fail("unexpected proposal type");
  }
  // Comparing encoded trees covers the whole layout, including blanked parents, unmerged leaves
  // and the length after trailing nodes are dropped. The root hash is then checked separately.
  if (tree_bytes(*tree) != hex(c, "tree_after")) return fail("tree_after");
  if (tree->root_hash() != hex(c, "tree_hash_after")) return fail("tree_hash_after");
  return {};
}

std::map<std::uint32_t, SecretBytes> private_state(const Value& lp, const RatchetTree& tree,
                                                   bool& consistent) {
  // Builds one member's private keys, keyed by node index, in the form receive_path takes.
  // `consistent` ends up true only if the leaf exists and each derived public key equals the one
  // in the tree; the map is returned either way, so the caller must look at the flag.
  std::map<std::uint32_t, SecretBytes> keys;
  std::uint32_t index = num32(lp, "index");
  Bytes enc = hex(lp, "encryption_priv");
  const LeafNode* leaf = tree.leaf(index);
  consistent = leaf && x25519_public(enc) == leaf->encryption_key;
  // Leaf i is node 2i, so the key of leaf 3 is stored under node 6.
  keys.emplace(2 * index, SecretBytes(enc));
  for (const auto& ps : arr(field(lp, "path_secrets"))) {
    std::uint32_t node = num32(ps, "node");
    // A path secret isn't used as a key directly. It gives a node secret under the label "node",
    // and the key pair is derived from that.
    SecretBytes ns = derive_secret(hex(ps, "path_secret"), "node");
    auto kp = hpke_derive_key_pair(ns.view());
    // The order of the tests matters: the index must be inside the tree before the node is looked
    // at, and the node must be filled before its key is read.
    if (node >= tree.width() || tree.blank(node) ||
        tree.node(node)->encryption_key() != kp.public_key)
      consistent = false;
    keys.emplace(node, std::move(kp.secret_key));
  }
  return keys;
}

Outcome treekem(const Value& c) {
  auto tree = tree_from(hex(c, "ratchet_tree"));
  if (!tree) return fail("ratchet_tree does not decode");
  GroupContext gc;
  gc.group_id = hex(c, "group_id");
  gc.epoch = num(c, "epoch");
  gc.confirmed_transcript_hash = hex(c, "confirmed_transcript_hash");
  // The outer index is a leaf, the inner one a node. Leaves and nodes are numbered differently, so
  // the two must not be mixed.
  std::map<std::uint32_t, std::map<std::uint32_t, SecretBytes>> priv;
  std::map<std::uint32_t, Bytes> sig_priv;
  for (const auto& lp : arr(field(c, "leaves_private"))) {
    bool ok = false;
    auto keys = private_state(lp, *tree, ok);
    if (!ok) return fail("private state inconsistent with the tree");
    priv.emplace(num32(lp, "index"), std::move(keys));
    sig_priv.emplace(num32(lp, "index"), hex(lp, "signature_priv"));
  }
  for (const auto& up : arr(field(c, "update_paths"))) {
    std::uint32_t sender = num32(up, "sender");
    auto path = decode_all<UpdatePath>(hex(up, "update_path"));
    if (!path) return fail("update_path does not decode");
    // Every update path in the list starts from the same tree, so each is merged into its own copy
    // and `tree` stays as it was read.
    RatchetTree after = *tree;
    if (!merge_path(after, sender, *path)) return fail("update path is not parent-hash valid");
    // The path secrets are encrypted under the new group context, which includes the tree hash
    // after the merge. The hash therefore has to be set before the context is encoded, and with
    // the old one no member could decrypt.
    gc.tree_hash = after.root_hash();
    if (gc.tree_hash != hex(up, "tree_hash_after")) return fail("tree_hash_after");
    Bytes ctx = gc.bytes();
    const auto& want = arr(field(up, "path_secrets"));
    for (auto& [j, keys] : priv) {
      if (j == sender) continue;
      auto got = receive_path(after, sender, j, *path, keys, {}, ctx);
      if (!got) return fail("processing at leaf " + std::to_string(j));
      // `want` is indexed by leaf number and may hold null, for example where no member is
      // expected to receive a path secret. The length and null tests come first because hexv
      // throws on null.
      if (j >= want.size() || want[j].is_null() || !eq(got->path_secret.view(), hexv(want[j])))
        return fail("path secret at leaf " + std::to_string(j));
      if (!eq(got->commit_secret.view(), hex(up, "commit_secret"))) return fail("commit_secret");
    }
    // A fresh path from the same sender must reach every other member.
    auto sp = sig_priv.find(sender);
    // Without the sender's signature key no new leaf can be signed, so only the vector's own path
    // is tested for that sender.
    if (sp == sig_priv.end()) continue;
    RatchetTree fresh = *tree;
    CounterRandom rnd;
    // The context is passed as a function because its tree hash depends on the new public keys,
    // which exist only once create_path has made them. It calls back with that hash to get the
    // bytes it encrypts under.
    auto created = create_path(
        fresh, sender, *tree->leaf(sender), gc.group_id, sp->second, {},
        [&](ByteView th) {
          GroupContext g = gc;
          g.tree_hash = Bytes(th.begin(), th.end());
          return g.bytes();
        },
        rnd);
    if (!created) return fail("fresh path");
    GroupContext g2 = gc;
    g2.tree_hash = fresh.root_hash();
    // A third copy takes the receivers' view: it sees only the public path, not the tree that
    // create_path changed. Reaching the same root hash shows that the path alone carries all that
    // the others need.
    RatchetTree check = *tree;
    if (!merge_path(check, sender, created->path) || check.root_hash() != g2.tree_hash)
      return fail("fresh path does not merge");
    for (auto& [j, keys] : priv) {
      if (j == sender) continue;
      auto got = receive_path(check, sender, j, created->path, keys, {}, g2.bytes());
      if (!got || !eq(got->commit_secret.view(), created->commit_secret.view()))
        return fail("fresh path at leaf " + std::to_string(j));
    }
  }
  return {};
}

// --- framing, welcome, passive client ----------------------------------------------------
LeafNode stand_in_leaf(Bytes signature_key, std::uint8_t tag) {
  // Sets only the two keys, so the leaf is unsigned. The tag fills the encryption key and makes it
  // differ between the two leaves.
  LeafNode l;
  l.encryption_key = Bytes(32, tag);
  l.signature_key = std::move(signature_key);
  return l;
}

GroupState protection_state(const Value& c, std::uint32_t own) {
  // Builds a group of two by hand: node 0 is leaf 0, node 1 is a blank parent and node 2 is leaf
  // 1, the sender, with the vector's signature key. `own` picks the side, 1 to send and 0 to
  // receive. Callers make a new state for each receiver, so ratchet keys used up in one check
  // aren't needed in the next.
  GroupState g;
  g.context.group_id = hex(c, "group_id");
  g.context.epoch = num(c, "epoch");
  g.context.tree_hash = hex(c, "tree_hash");
  g.context.confirmed_transcript_hash = hex(c, "confirmed_transcript_hash");
  NodeList nl;
  nl.emplace_back(Node{stand_in_leaf(Bytes(32, 0), 1)});
  nl.emplace_back(std::nullopt);
  nl.emplace_back(Node{stand_in_leaf(hex(c, "signature_pub"), 2)});
  g.tree = *RatchetTree::from_list(nl);
  g.own_leaf = own;
  g.sender_data_secret = SecretBytes(hex(c, "sender_data_secret"));
  g.membership_key = SecretBytes(hex(c, "membership_key"));
  g.secret_tree = SecretTree(hex(c, "encryption_secret"), 2);
  return g;
}

bool same_body(const FramedContent& got, const FramedContent& want) {
  return got.content_type == want.content_type && got.application_data == want.application_data &&
         got.proposal == want.proposal && got.commit == want.commit;
}

Outcome message_protection(const Value& c) {
  // Each kind of content goes through up to four checks: the vector's PublicMessage, a
  // PublicMessage made here, the vector's PrivateMessage and a PrivateMessage made here. The first
  // and third prove agreement with other implementations, the other two that both directions of
  // this library fit together.
  Bytes sig_priv = hex(c, "signature_priv");
  for (auto kind : {"proposal", "commit", "application"}) {
    std::string k = kind;
    FramedContent want;
    Bytes raw = hex(c, k);
    if (k == "proposal") {
      want.content_type = ContentType::Proposal;
      auto p = decode_all<Proposal>(raw);
      if (!p) return fail("proposal does not decode");
      want.proposal = *p;
    } else if (k == "commit") {
      want.content_type = ContentType::Commit;
      auto cm = decode_all<Commit>(raw);
      if (!cm) return fail("commit does not decode");
      want.commit = *cm;
    } else {
      want.content_type = ContentType::Application;
      want.application_data = raw;
    }
    GroupState sender = protection_state(c, 1);
    // MLS forbids application data in a PublicMessage, so the vectors have no such message to
    // open.
    if (k != "application") {
      auto m = decode_all<MlsMessage>(hex(c, k + "_pub"));
      if (!m || m->wire_format != WireFormat::PublicMessage) return fail(k + "_pub decode");
      auto a = open_public(protection_state(c, 0), std::get<PublicMessage>(m->body));
      if (!a || !same_body(a->content, want)) return fail(k + "_pub unprotect");
    }
    {
      Authenticated a = sign_content(sender, want, sig_priv, WireFormat::PublicMessage);
      // A commit must carry a confirmation tag. These states hold no confirmation key to compute
      // one with, so it is just kNh bytes of 7.
      if (k == "commit") a.auth.confirmation_tag = Bytes(kNh, 7);
      auto pm = protect_public(sender, a);
      if (k == "application") {
        // Here a result is the failure: protect_public has to refuse application data.
        if (pm) return fail("application protected as a PublicMessage");
      } else {
        if (!pm) return fail(k + " public protect");
        // Goes through the encoded form, so the message codec is tested together with the
        // protection.
        auto back = decode_all<PublicMessage>(encode_one(*pm));
        if (!back || !open_public(protection_state(c, 0), *back))
          return fail(k + " fresh PublicMessage");
      }
    }
    {
      auto m = decode_all<MlsMessage>(hex(c, k + "_priv"));
      if (!m || m->wire_format != WireFormat::PrivateMessage) return fail(k + "_priv decode");
      GroupState receiver = protection_state(c, 0);
      auto a = open_private(receiver, std::get<PrivateMessage>(m->body));
      if (!a || !same_body(a->content, want)) return fail(k + "_priv unprotect");
    }
    {
      Authenticated a = sign_content(sender, want, sig_priv, WireFormat::PrivateMessage);
      if (k == "commit") a.auth.confirmation_tag = Bytes(kNh, 7);
      CounterRandom rnd;
      auto pm = seal_private(sender, a, rnd);
      if (!pm) return fail(k + " private protect");
      GroupState receiver = protection_state(c, 0);
      auto back = open_private(receiver, *pm);
      if (!back || !same_body(back->content, want)) return fail(k + " fresh PrivateMessage");
    }
  }
  return {};
}

// Compares the wire format before std::get, which throws if the variant holds another type. T and
// `wf` must therefore name the same kind of message.
template <class T>
std::optional<T> body_of(ByteView b, WireFormat wf) {
  auto m = decode_all<MlsMessage>(b);
  if (!m || m->wire_format != wf) return std::nullopt;
  return std::get<T>(m->body);
}

Outcome welcome_case(const Value& c) {
  auto kp = body_of<KeyPackage>(hex(c, "key_package"), WireFormat::KeyPackage);
  auto w = body_of<Welcome>(hex(c, "welcome"), WireFormat::Welcome);
  if (!kp || !w) return fail("inputs do not decode");
  Bytes ref = key_package_ref(encode_one(*kp));
  for (const auto& e : w->secrets) {
    // A Welcome has one entry per new member, found by the hash of that member's key package.
    // Entries for others are encrypted to other keys and are passed over.
    if (e.new_member != ref) continue;
    // The encrypted group info is the context of this encryption, so the group secrets open only
    // alongside the group info they were sent with.
    auto plain = decrypt_with_label(hex(c, "init_priv"), "Welcome", w->encrypted_group_info,
                                    e.encrypted_group_secrets.kem_output,
                                    e.encrypted_group_secrets.ciphertext);
    if (!plain) return fail("group secrets do not decrypt");
    auto gs = decode_all<GroupSecrets>(plain->view());
    if (!gs) return fail("group secrets do not decode");
    // The all-zero secret takes the place of the psk secret, as MLS defines for a join without
    // psks. The same value must go into the key schedule below, or the confirmation tag won't
    // match.
    SecretBytes ws = welcome_secret_of(gs->joiner_secret, zero_secret().view());
    auto gi_plain = aead_open(welcome_key(ws.view()).view(), welcome_nonce(ws.view()).view(), {},
                              w->encrypted_group_info);
    if (!gi_plain) return fail("group info does not decrypt");
    auto gi = decode_all<GroupInfo>(gi_plain->view());
    if (!gi) return fail("group info does not decode");
    if (!verify_with_label(hex(c, "signer_pub"), "GroupInfoTBS", gi->tbs(), gi->signature))
      return fail("group info signature");
    auto s = key_schedule_from_joiner(gs->joiner_secret, zero_secret().view(),
                                      gi->group_context.bytes());
    if (!eq(mac(s.confirmation_key.view(), gi->group_context.confirmed_transcript_hash).view(),
            gi->confirmation_tag))
      return fail("confirmation tag");
    return {};
  }
  // Reached only when no entry matched, because the branch for a matching entry always returns.
  return fail("no entry for the key package");
}

// Names a feature this library leaves out that the commit needs, if any.
std::optional<std::string> missing_feature(const Authenticated& a) {
  // Requires a commit, as `commit` is read below; passive_client checks the content type first.
  // Reports the first reason found, starting with the sender, so a commit that needs several
  // features names one.
  if (a.content.sender.type == SenderType::NewMemberCommit) return "external commits";
  if (a.content.sender.type != SenderType::Member) return "external senders";
  for (const auto& p : a.content.commit->proposals) {
    // An entry without an inline proposal holds only a reference to one sent earlier, so there is
    // no type to look at.
    if (!p.proposal) return "proposals by reference";
    switch (p.proposal->type) {
      case ProposalType::Update:
        return "Update proposals";
      case ProposalType::ReInit:
        return "ReInit";
      case ProposalType::ExternalInit:
        return "external commits";
      case ProposalType::GroupContextExtensions:
        return "GroupContextExtensions proposals";
      case ProposalType::Psk:
        if (p.proposal->psk->psk_type != kPskExternal) return "resumption pre-shared keys";
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

Outcome passive_client(const Value& c) {
  // Accepts the key package either bare or wrapped in an MlsMessage, trying the bare form first.
  std::optional<KeyPackage> kp = decode_all<KeyPackage>(hex(c, "key_package"));
  if (!kp) kp = body_of<KeyPackage>(hex(c, "key_package"), WireFormat::KeyPackage);
  auto w = body_of<Welcome>(hex(c, "welcome"), WireFormat::Welcome);
  if (!kp || !w) return fail("inputs do not decode");
  Bytes init_priv = hex(c, "init_priv"), enc_priv = hex(c, "encryption_priv");
  // Checked up front so that a mismatched key is named here instead of appearing later as a join
  // that can't decrypt.
  if (x25519_public(init_priv) != kp->init_key ||
      x25519_public(enc_priv) != kp->leaf_node.encryption_key ||
      ed25519_public(hex(c, "signature_priv")) != kp->leaf_node.signature_key)
    return fail("private keys do not match the key package");
  std::vector<PskInput> psks;
  for (const auto& p : arr(field(c, "external_psks"))) {
    PskInput in;
    in.id.psk_id = hex(p, "psk_id");
    in.psk = hex(p, "psk");
    psks.push_back(std::move(in));
  }
  std::optional<RatchetTree> external;
  // Null means that the tree isn't supplied separately and join has to find it in the Welcome.
  if (!field(c, "ratchet_tree").is_null()) {
    external = tree_from(hex(c, "ratchet_tree"));
    if (!external) return fail("ratchet_tree does not decode");
  }
  // The inputs point at locals of this function, which therefore have to outlive the call to join.
  JoinInputs in;
  in.key_package = &*kp;
  in.init_secret_key = init_priv;
  in.leaf_secret_key = enc_priv;
  in.external_tree = external ? &*external : nullptr;
  in.psks = &psks;
  auto g = join(*w, in);
  if (!g) return fail(std::string("join: ") + std::string(message(g.error())));
  if (!eq(g->epoch_authenticator.view(), hex(c, "initial_epoch_authenticator")))
    return fail("initial epoch authenticator");
  std::size_t n = 0;
  for (const auto& e : arr(field(c, "epochs"))) {
    std::string at = "epoch " + std::to_string(n++) + ": ";
    // A skip ends the whole case, even if earlier epochs passed, because each later epoch builds
    // on the state this commit would have produced.
    if (!arr(field(e, "proposals")).empty()) return skip("proposals by reference");
    auto m = decode_all<MlsMessage>(hex(e, "commit"));
    if (!m) return fail(at + "commit does not decode");
    // The work is done on a copy, and `g` is replaced only after the new epoch's authenticator has
    // matched.
    GroupState work = g->clone();
    // Starts out as an error so that a message of any other wire format falls through both
    // branches and is rejected below.
    std::expected<Authenticated, Error> a = std::unexpected(Error::Malformed);
    if (m->wire_format == WireFormat::PublicMessage) {
      a = open_public(work, std::get<PublicMessage>(m->body));
    } else if (m->wire_format == WireFormat::PrivateMessage) {
      a = open_private(work, std::get<PrivateMessage>(m->body));
    }
    if (!a) return fail(at + "unprotect: " + std::string(message(a.error())));
    if (a->content.content_type != ContentType::Commit) return fail(at + "not a commit");
    // Has to wait until the message is open, since the sender and the proposals of a
    // PrivateMessage are encrypted. It comes before apply_commit so that an unsupported feature
    // counts as a skip, not a failure.
    if (auto feature = missing_feature(*a)) return skip(*feature);
    auto next = apply_commit(work, *a, std::nullopt, 0, &psks);
    if (!next) return fail(at + std::string(message(next.error())));
    if (!eq(next->epoch_authenticator.view(), hex(e, "epoch_authenticator")))
      return fail(at + "epoch authenticator");
    g = std::move(*next);
  }
  return {};
}

Outcome run_case(Kind kind, const Value& c) {
  // These four kinds are handled before the cipher suite is read. The first three don't depend on
  // one, and hpke_case does its own filtering.
  switch (kind) {
    case Kind::TreeMath:
      return tree_math(c);
    case Kind::Deserialization:
      return deserialization(c);
    case Kind::Messages:
      return messages(c);
    case Kind::Hpke:
      return hpke_case(c);
    default:
      break;
  }
  // The reason is empty, so the many cases of other suites don't flood the diagnostics.
  if (num(c, "cipher_suite") != kSuite1) return skip("");
  switch (kind) {
    case Kind::CryptoBasics:
      return crypto_basics(c);
    case Kind::SecretTree:
      return secret_tree(c);
    case Kind::KeySchedule:
      return key_schedule_case(c);
    case Kind::PskSecret:
      return psk_secret_case(c);
    case Kind::TranscriptHashes:
      return transcript(c);
    case Kind::TreeValidation:
      return tree_validation(c);
    case Kind::TreeOperations:
      return tree_operations(c);
    case Kind::TreeKem:
      return treekem(c);
    case Kind::MessageProtection:
      return message_protection(c);
    case Kind::Welcome:
      return welcome_case(c);
    case Kind::PassiveClient:
      return passive_client(c);
    default:
      return fail("unknown kind");
  }
}

}  // namespace

std::optional<Kind> detect(const Value& doc) noexcept {
  const auto* a = doc.as_array();
  if (!a || a->empty() || !a->front().is_object()) return std::nullopt;
  const Value& c = a->front();
  // The first key found decides, so the order matters. A passive client case also has init_priv,
  // for instance, and would be taken for a Welcome if initial_epoch_authenticator weren't tried
  // earlier. A new kind needs a key that no earlier entry matches.
  const std::pair<const char*, Kind> keys[] = {
      {"n_leaves", Kind::TreeMath},
      {"vlbytes_header", Kind::Deserialization},
      {"mls_welcome", Kind::Messages},
      {"ref_hash", Kind::CryptoBasics},
      {"leaves", Kind::SecretTree},
      {"application_priv", Kind::MessageProtection},
      {"initial_init_secret", Kind::KeySchedule},
      {"psks", Kind::PskSecret},
      {"interim_transcript_hash_before", Kind::TranscriptHashes},
      {"initial_epoch_authenticator", Kind::PassiveClient},
      {"init_priv", Kind::Welcome},
      {"tree_before", Kind::TreeOperations},
      {"resolutions", Kind::TreeValidation},
      {"update_paths", Kind::TreeKem},
      {"kem_id", Kind::Hpke},
  };
  for (const auto& [key, kind] : keys) {
    if (c.find(key)) return kind;
  }
  return std::nullopt;
}

Counts run(Kind kind, const Value& doc, std::ostream& diag) {
  Counts counts;
  const auto* a = doc.as_array();
  if (!a) throw std::runtime_error("not an array of test objects");
  for (std::size_t i = 0; i < a->size(); ++i) {
    // Cases are independent, so a failed one doesn't stop the rest. An exception does: it leaves
    // the loop and the counts so far are lost. The number printed below is the case's position in
    // the array, starting at 0.
    Outcome o = run_case(kind, (*a)[i]);
    switch (o.result) {
      case Outcome::Pass:
        ++counts.passed;
        break;
      case Outcome::Fail:
        ++counts.failed;
        diag << "case " << i << ": " << o.why << "\n";
        break;
      case Outcome::Skip:
        ++counts.skipped;
        if (!o.why.empty()) diag << "case " << i << ": skipped, needs " << o.why << "\n";
        break;
    }
  }
  return counts;
}

}  // namespace vl::mls::vectors
