// The MLS group engine over vl::mls: storage map, signer, identity, and the state blob.

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <velsora/controller/mls_engine.hpp>
#include <vl/json/json.hpp>

namespace velsora::controller {

using vl::Bytes;
using vl::ByteView;
using vl::crypto::SecretBytes;

namespace {

// Runs an account's MLS groups over vl::mls and turns the whole engine into bytes and back. An
// Impl ties together the storage, the signer, the identity, the leaf binding and the client; the
// mls_ functions check their input, call the client and map its failures to MlsEngineError.
// Changes to membership are staged first and merged only once their messages exist. Group state
// lives in the storage map, so export_engine_state writes that map with the identity and signer,
// and import_engine_state rebuilds an engine from the same layout.
constexpr std::uint8_t kBlobVersion = 0x01;
constexpr std::size_t kGroupIdSize = 32;

// The storage map behind a read/write lock; keys in plain lexicographic byte order.
class LockedStorage final : public vl::mls::Storage {
 public:
  std::optional<SecretBytes> get(ByteView key) const override {
    std::shared_lock lock(mutex_);
    auto it = map_.find(Bytes(key.begin(), key.end()));
    if (it == map_.end()) return std::nullopt;
    // A copy is handed out, since a reference into the map could be changed or erased by another
    // thread once the lock is gone.
    return it->second.clone();
  }
  void put(ByteView key, ByteView value) override {
    std::unique_lock lock(mutex_);
    map_.insert_or_assign(Bytes(key.begin(), key.end()), SecretBytes(value));
  }
  void erase(ByteView key) override {
    std::unique_lock lock(mutex_);
    map_.erase(Bytes(key.begin(), key.end()));
  }
  std::vector<Bytes> keys_with_prefix(ByteView prefix) const override {
    std::shared_lock lock(mutex_);
    std::vector<Bytes> out;
    // Keys sharing a prefix lie side by side in byte order, starting at the lower bound. For
    // prefix {1,2} and keys {1,1}, {1,2}, {1,2,5}, {1,3}, the loop starts at {1,2}, takes two keys
    // and stops at {1,3}.
    for (auto it = map_.lower_bound(Bytes(prefix.begin(), prefix.end())); it != map_.end(); ++it) {
      // The size is tested first, because a later key can be shorter than the prefix: {3} follows
      // {1,2}.
      if (it->first.size() < prefix.size() ||
          !std::equal(prefix.begin(), prefix.end(), it->first.begin()))
        break;
      out.push_back(it->first);
    }
    return out;
  }
  // Copies every entry out under the read lock (std::map keeps them sorted by key).
  std::vector<std::pair<Bytes, SecretBytes>> copy_all() const {
    std::shared_lock lock(mutex_);
    std::vector<std::pair<Bytes, SecretBytes>> out;
    for (const auto& [k, v] : map_) out.emplace_back(k, v.clone());
    return out;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<Bytes, SecretBytes> map_;
};

// The statement an account signs for one signature key of its leaves.
Bytes leaf_key_statement(ByteView account_id, ByteView signature_key) {
  // Signing and verifying both build the statement here, so a change to the label or the order
  // makes every leaf signed before fail. No lengths are written between the parts; verify takes
  // only 32-byte values for both.
  Bytes m = vl::to_bytes(kLeafKeyLabel);
  vl::append(m, account_id);
  vl::append(m, signature_key);
  return m;
}

// Ties a leaf's signature key to an account. The extension data is the account's hybrid public key
// followed by its signature over leaf_key_statement, the layout that own_binding writes and verify
// splits at HYBRID_VK_LEN.
class AccountLeafBinding final : public vl::mls::LeafBinding {
 public:
  // own: the extension data for our signature key, or empty when we cannot vouch for it.
  explicit AccountLeafBinding(Bytes own) : own_(std::move(own)) {}
  std::uint16_t extension_type() const override { return kLeafKeyExtension; }
  Bytes own(ByteView, ByteView) const override { return own_; }
  bool verify(ByteView identity, ByteView signature_key, ByteView data) const override {
    constexpr std::size_t kKey = velsora::session::HYBRID_VK_LEN;
    constexpr std::size_t kSig = velsora::session::HYBRID_SIG_LEN;
    if (identity.size() != 32 || signature_key.size() != 32 || data.size() != kKey + kSig)
      return false;
    auto key = velsora::session::decode_hybrid_public_key(data.first(kKey));
    if (!key) return false;
    // The key comes from the leaf itself, so it proves nothing until the id derived from it equals
    // the claimed identity. Without this step a member could sign with a key of its own under
    // another account's id.
    const auto account = velsora::session::derive_account_id(*key);
    if (!std::equal(identity.begin(), identity.end(), account.view().begin(), account.view().end()))
      return false;
    return velsora::session::hybrid_verify(*key, leaf_key_statement(identity, signature_key),
                                           data.subspan(kKey));
  }

 private:
  Bytes own_;
};

// What our leaves carry: the account's key and its signature over our signature key; nothing
// when no account is given or the identity is not its id.
Bytes own_binding(const velsora::session::HybridIdentity* account, ByteView identity,
                  ByteView signature_key) {
  if (account == nullptr) return {};
  const auto key = velsora::session::identity_public_key(*account);
  const auto id = velsora::session::derive_account_id(key);
  if (!std::equal(identity.begin(), identity.end(), id.view().begin(), id.view().end())) return {};
  const auto key_bytes = velsora::session::hybrid_public_key_bytes(key);
  const auto sig =
      velsora::session::hybrid_sign(*account, leaf_key_statement(identity, signature_key));
  Bytes out(key_bytes.begin(), key_bytes.end());
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

std::uint64_t system_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// Members are initialised in the order declared: binding reads identity and signer, and client is
// handed the storage, the random source and a pointer to binding, so it comes last and is
// destroyed first. The struct lives behind a unique_ptr, which keeps those addresses fixed when an
// MlsEngine is moved.
struct MlsEngine::Impl {
  // The account is used only while binding is built and is not kept. A random source passed in is
  // kept by pointer and must outlive the engine.
  Impl(vl::mls::Signer s, ByteView id, MlsEngineEnvironment env)
      : random(env.random ? env.random : &vl::crypto::os_random()),
        clock(env.clock ? env.clock : system_now),
        signer(std::move(s)),
        identity(id.begin(), id.end()),
        binding(own_binding(env.account, identity, signer.public_key())),
        client(storage, signer, identity, *random, &binding) {}
  vl::crypto::Random* random;
  std::function<std::uint64_t()> clock;
  LockedStorage storage;
  vl::mls::Signer signer;
  Bytes identity;
  AccountLeafBinding binding;
  vl::mls::Client client;
};

MlsEngine::MlsEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
MlsEngine::MlsEngine(MlsEngine&&) noexcept = default;
MlsEngine& MlsEngine::operator=(MlsEngine&&) noexcept = default;
MlsEngine::~MlsEngine() = default;

std::string_view message(MlsEngineError e) noexcept {
  // The enum's numeric value is the index, so the texts must stay in the order of MlsEngineError;
  // a value past the end gets the general text below.
  static constexpr std::array<std::string_view, 20> kMessages = {
      "MLS signature key generation failed",
      "MLS key package build failed",
      "MLS group creation failed",
      "MLS add-member failed",
      "MLS identifier was not 32 bytes",
      "MLS message serialization failed",
      "MLS join-from-Welcome failed",
      "MLS message encryption failed",
      "MLS message could not be parsed",
      "MLS message decryption failed",
      "MLS member to remove not found",
      "MLS remove-member failed",
      "MLS provider-evidence derivation failed",
      "MLS commit processing failed",
      "MLS group not found in engine storage",
      "MLS credential was not a basic credential",
      "MLS local group deletion failed",
      "MLS engine state export failed",
      "MLS engine state bytes were rejected",
      "MLS Welcome is for another group than the one announced",
  };
  auto i = static_cast<std::size_t>(e);
  return i < kMessages.size() ? kMessages[i] : std::string_view("MLS engine error");
}

namespace {

std::unexpected<MlsEngineError> err(MlsEngineError e) { return std::unexpected(e); }

// The signer as {"private":[...],"public":[...],"signature_scheme":"ED25519"}, compact.
SecretBytes signer_text(const vl::mls::Signer& s) {
  std::string t = "{\"private\":[";
  auto numbers = [&](ByteView b) {
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i) t += ',';
      t += std::to_string(b[i]);
    }
  };
  numbers(s.seed());
  t += "],\"public\":[";
  numbers(s.public_key());
  t += "],\"signature_scheme\":\"ED25519\"}";
  SecretBytes out(vl::as_bytes(t));
  vl::crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(t.data()), t.size()));
  return out;
}

std::optional<Bytes> byte_array(const vl::json::Value& v) {
  if (const auto bytes = v.as_bytes()) return Bytes(bytes->begin(), bytes->end());
  const auto* a = v.as_array();
  if (!a) return std::nullopt;
  Bytes out;
  for (const auto& e : *a) {
    // One bad element rejects the whole array: 256, a negative number or a string gives nothing,
    // while an empty array gives empty bytes.
    auto n = e.is_plain_integer() ? e.as_u64() : std::nullopt;
    if (!n || *n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// Reads the signer text; nothing unless it is the three members in order with a scheme the
// reader knows. Only an Ed25519 signer can be used, and its public key must be its seed's.
std::optional<vl::mls::Signer> parse_signer(ByteView text) {
  auto doc = vl::json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& members = *doc->as_object();
  if (members.size() != 3 || members[0].key != "private" || members[1].key != "public" ||
      members[2].key != "signature_scheme")
    return std::nullopt;
  auto priv = byte_array(members[0].value);
  auto pub = byte_array(members[1].value);
  const std::string* scheme_text = members[2].value.as_string();
  // Copied before the document is wiped, since scheme_text points into it; afterwards that pointer
  // is only compared with null.
  std::string scheme = scheme_text ? *scheme_text : std::string();
  wipe(*doc);
  if (!priv || !pub || !scheme_text) return std::nullopt;
  static constexpr std::string_view kKnown[] = {"ED25519", "ECDSA_SECP256R1_SHA256",
                                                "ECDSA_SECP384R1_SHA384", "ECDSA_SECP521R1_SHA512",
                                                "ED448"};
  if (std::find(std::begin(kKnown), std::end(kKnown), scheme) == std::end(kKnown))
    return std::nullopt;
  std::optional<vl::mls::Signer> s;
  // The other known schemes pass the name check but leave s empty, so the next test turns them
  // away.
  if (scheme == "ED25519") s = vl::mls::Signer::from_seed(*priv);
  vl::crypto::wipe(*priv);
  if (!s || s->public_key() != *pub) return std::nullopt;
  return s;
}

// Four bytes, lowest first: 300 is written as 2C 01 00 00. Larger sizes would be cut off, so
// export checks its limit before calling this.
void put_len(Bytes& out, std::size_t n) { vl::put_u32le(out, static_cast<std::uint32_t>(n)); }

// Walks a blob from front to back without copying: chunks are views into the caller's bytes and
// last only as long as those do. u32 and chunk keep pos_ within the size, which the subtractions
// rely on; skip does not check, so its caller must.
class BlobReader {
 public:
  explicit BlobReader(ByteView b) : b_(b) {}
  std::optional<std::uint32_t> u32() {
    if (b_.size() - pos_ < 4) return std::nullopt;
    auto v = vl::get_u32le(b_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::optional<ByteView> chunk() {
    auto n = u32();
    if (!n || b_.size() - pos_ < *n) return std::nullopt;
    ByteView v = b_.subspan(pos_, *n);
    pos_ += *n;
    return v;
  }
  bool at_end() const { return pos_ == b_.size(); }
  void skip(std::size_t n) { pos_ += n; }

 private:
  ByteView b_;
  std::size_t pos_ = 0;
};

bool has_group(const MlsEngine& e, ByteView id) { return e.impl().client.has_group(id); }

}  // namespace

std::expected<MlsEngine, MlsEngineError> new_mls_engine(ByteView identity,
                                                        MlsEngineEnvironment env) {
  vl::crypto::Random& random = env.random ? *env.random : vl::crypto::os_random();
  auto impl = std::make_unique<MlsEngine::Impl>(vl::mls::Signer::generate(random), identity, env);
  impl->client.store_signer();
  // import_engine_state refuses a state without this record, so an engine lacking it could never
  // be loaded again.
  if (!impl->client.has_signer_record()) return err(MlsEngineError::SignerGeneration);
  return MlsEngine(std::move(impl));
}

std::expected<SecretBytes, MlsEngineError> export_engine_state(const MlsEngine& engine) {
  const auto& impl = engine.impl();
  SecretBytes signer = signer_text(impl.signer);
  // The entries come out sorted by key, so an unchanged engine exports the same bytes each time.
  auto entries = impl.storage.copy_all();
  constexpr std::size_t kLimit = 0xffffffffu;
  if (impl.identity.size() >= kLimit || signer.size() >= kLimit || entries.size() >= kLimit)
    return err(MlsEngineError::StateExport);
  // The layout is the version byte, the identity and the signer text each behind its length, the
  // entry count, then each key and value behind its length. With a 32-byte identity the signer's
  // length starts at 1 + 4 + 32 = 37 and its text at 41. Import must read in this same order.
  SecretBytes blob;
  Bytes head{kBlobVersion};
  put_len(head, impl.identity.size());
  vl::append(head, impl.identity);
  put_len(head, signer.size());
  blob.append(head);
  blob.append(signer.view());
  Bytes count;
  put_len(count, entries.size());
  blob.append(count);
  for (const auto& [k, v] : entries) {
    if (k.size() >= kLimit || v.size() >= kLimit) return err(MlsEngineError::StateExport);
    Bytes len;
    put_len(len, k.size());
    blob.append(len);
    blob.append(k);
    len.clear();
    put_len(len, v.size());
    blob.append(len);
    blob.append(v.view());
  }
  return blob;
}

std::expected<MlsEngine, MlsEngineError> import_engine_state(ByteView blob,
                                                             MlsEngineEnvironment env) {
  auto rejected = err(MlsEngineError::StateRejected);
  // Five bytes are the version and one length, which also makes the unchecked skip below stay
  // inside the blob.
  if (blob.size() < 5 || blob[0] != kBlobVersion) return rejected;
  BlobReader r(blob);
  r.skip(1);
  auto identity = r.chunk();
  auto signer_bytes = r.chunk();
  if (!identity || !signer_bytes) return rejected;
  auto signer = parse_signer(*signer_bytes);
  if (!signer) return rejected;
  auto count = r.u32();
  if (!count) return rejected;
  auto impl = std::make_unique<MlsEngine::Impl>(std::move(*signer), *identity, env);
  // The count is only a loop bound and nothing is reserved for it. Each round reads at least the 8
  // bytes of two lengths or rejects, so a huge count ends where the blob does.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto k = r.chunk();
    if (!k) return rejected;
    auto v = r.chunk();
    if (!v) return rejected;
    impl->storage.put(*k, *v);
  }
  if (!r.at_end()) return rejected;
  if (!impl->client.has_signer_record()) return rejected;
  return MlsEngine(std::move(impl));
}

std::expected<Bytes, MlsEngineError> mls_key_package(MlsEngine& engine) {
  auto& impl = engine.impl();
  auto kp = impl.client.create_key_package(impl.clock());
  if (!kp) return err(MlsEngineError::KeyPackageBuild);
  return std::move(*kp);
}

std::expected<void, MlsEngineError> mls_create_group(MlsEngine& engine, ByteView group_id) {
  auto& impl = engine.impl();
  if (group_id.size() != kGroupIdSize || has_group(engine, group_id))
    return err(MlsEngineError::GroupCreation);
  if (!impl.client.create_group(group_id, impl.clock())) return err(MlsEngineError::GroupCreation);
  return {};
}

std::expected<MlsAddResult, MlsEngineError> mls_add_member(MlsEngine& engine, ByteView group_id,
                                                           ByteView key_package) {
  auto& impl = engine.impl();
  if (!has_group(engine, group_id)) return err(MlsEngineError::GroupNotFound);
  // Separates bytes that are no key package (Parse) from a readable one that fails its checks at
  // the present time (AddMember).
  if (!vl::mls::inspect_key_package(key_package)) return err(MlsEngineError::Parse);
  std::uint64_t now = impl.clock();
  auto info = vl::mls::check_key_package(key_package, now);
  if (!info) return err(MlsEngineError::AddMember);
  if (info->credential_type != 1) return err(MlsEngineError::NotBasicCredential);
  // The commit and Welcome are built and encoded before the group moves, so a failure
  // leaves the group as it was.
  auto staged = impl.client.stage_add(group_id, key_package, info->identity, now);
  if (!staged || !staged->welcome()) return err(MlsEngineError::AddMember);
  // The messages are copied out first, because merge takes the staged change away. After the merge
  // this engine is in the new epoch, and the other members can follow only with this commit.
  MlsAddResult out{staged->commit(), *staged->welcome(), info->identity};
  impl.client.merge(std::move(*staged));
  return out;
}

std::expected<Bytes, MlsEngineError> mls_remove_member(MlsEngine& engine, ByteView group_id,
                                                       ByteView identity) {
  auto& impl = engine.impl();
  auto members = impl.client.members(group_id);
  if (!members) return err(MlsEngineError::GroupNotFound);
  // One identity may hold several leaves; all of them go in a single commit, so none of its
  // devices stays behind in the group.
  std::vector<vl::mls::LeafIndex> leaves;
  for (const auto& m : *members) {
    if (m.credential_type == 1 &&
        std::equal(m.identity.begin(), m.identity.end(), identity.begin(), identity.end()))
      leaves.push_back(m.leaf);
  }
  if (leaves.empty()) return err(MlsEngineError::MemberNotFound);
  auto staged = impl.client.stage_remove(group_id, leaves);
  if (!staged) return err(MlsEngineError::RemoveMember);
  Bytes commit = staged->commit();
  impl.client.merge(std::move(*staged));
  return commit;
}

std::expected<Bytes, MlsEngineError> mls_join_from_welcome(MlsEngine& engine, ByteView welcome,
                                                           ByteView announced_group) {
  auto info = vl::mls::inspect(welcome);
  if (!info || info->wire_format != vl::mls::WireFormat::Welcome) return err(MlsEngineError::Parse);
  auto staged = engine.impl().client.stage_join(welcome);
  if (!staged) return err(MlsEngineError::JoinFromWelcome);
  if (staged->group_id().size() != kGroupIdSize) return err(MlsEngineError::IdentifierLength);
  // Joining another group than the one announced would write under an id the caller never
  // checked.
  if (!std::equal(staged->group_id().begin(), staged->group_id().end(), announced_group.begin(),
                  announced_group.end())) {
    return err(MlsEngineError::GroupMismatch);
  }
  // Copied before complete_join takes the staged join that holds it.
  Bytes id(staged->group_id().begin(), staged->group_id().end());
  engine.impl().client.complete_join(std::move(*staged));
  return id;
}

namespace {
// The protocol message of an MLSMessage: Parse for anything that is not a framed message.
std::expected<vl::mls::MessageInfo, MlsEngineError> protocol_message(ByteView message) {
  auto info = vl::mls::inspect(message);
  if (!info || (info->wire_format != vl::mls::WireFormat::PrivateMessage &&
                info->wire_format != vl::mls::WireFormat::PublicMessage))
    return err(MlsEngineError::Parse);
  return std::move(*info);
}
}  // namespace

std::expected<void, MlsEngineError> mls_process_commit(MlsEngine& engine, ByteView group_id,
                                                       ByteView message) {
  auto& impl = engine.impl();
  if (!has_group(engine, group_id)) return err(MlsEngineError::GroupNotFound);
  auto info = protocol_message(message);
  if (!info) return std::unexpected(info.error());
  // Anything but a commit is refused before the client sees it; application messages go through
  // mls_decrypt.
  if (info->content_type != vl::mls::ContentType::Commit)
    return err(MlsEngineError::CommitProcessing);
  if (!impl.client.process_commit(group_id, message, impl.clock()))
    return err(MlsEngineError::CommitProcessing);
  return {};
}

std::expected<Bytes, MlsEngineError> mls_encrypt(MlsEngine& engine, ByteView group_id,
                                                 ByteView plaintext) {
  if (!has_group(engine, group_id)) return err(MlsEngineError::GroupNotFound);
  auto ct = engine.impl().client.encrypt(group_id, plaintext);
  if (!ct) return err(MlsEngineError::Encryption);
  return std::move(*ct);
}

std::expected<MlsDecrypted, MlsEngineError> mls_decrypt(MlsEngine& engine, ByteView group_id,
                                                        ByteView message, bool* before_join) {
  // Cleared first, so each early return leaves it false. Only a message from an epoch before this
  // member joined sets it, which lets a caller tell that case from other decryption failures.
  if (before_join) *before_join = false;
  if (!has_group(engine, group_id)) return err(MlsEngineError::GroupNotFound);
  auto info = protocol_message(message);
  if (!info) return std::unexpected(info.error());
  if (info->content_type != vl::mls::ContentType::Application)
    return err(MlsEngineError::Decryption);
  auto r = engine.impl().client.decrypt(group_id, message);
  if (!r) {
    if (before_join) *before_join = r.error() == vl::mls::Error::EpochBeforeJoin;
    return err(MlsEngineError::Decryption);
  }
  auto id = identity_of_credential(r->sender);
  if (!id) return std::unexpected(id.error());
  return MlsDecrypted{std::move(*id), std::move(r->plaintext)};
}

std::expected<std::vector<Bytes>, MlsEngineError> mls_group_members(const MlsEngine& engine,
                                                                    ByteView group_id) {
  auto members = engine.impl().client.members(group_id);
  if (!members) return err(MlsEngineError::GroupNotFound);
  std::vector<Bytes> out;
  // One entry per leaf, so an identity with two leaves appears twice. A single credential that is
  // not basic fails the whole list instead of leaving a member out unnoticed.
  for (const auto& m : *members) {
    auto id = identity_of_credential(m);
    if (!id) return std::unexpected(id.error());
    out.push_back(std::move(*id));
  }
  return out;
}

std::expected<void, MlsEngineError> mls_delete_group(MlsEngine& engine, ByteView group_id) {
  if (!has_group(engine, group_id)) return err(MlsEngineError::GroupNotFound);
  engine.impl().client.delete_group(group_id);
  if (has_group(engine, group_id)) return err(MlsEngineError::GroupDeletion);
  return {};
}

std::expected<Bytes, MlsEngineError> mls_group_creator(const MlsEngine& engine, ByteView group_id) {
  auto members = engine.impl().client.members(group_id);
  if (!members) return err(MlsEngineError::GroupNotFound);
  // A group's creator starts at leaf 0. If the first member present sits at another leaf, the
  // answer is MemberNotFound and not that member.
  if (members->empty() || members->front().leaf != 0) return err(MlsEngineError::MemberNotFound);
  return identity_of_credential(members->front());
}

bool mls_has_group(const MlsEngine& engine, ByteView group_id) {
  return has_group(engine, group_id);
}

void mls_skip_own_generations(MlsEngine& engine) {
  // An engine restored from an older state may have sent with generations it no longer remembers.
  // Moving its own sending position forward keeps it from using a generation's key and nonce
  // twice.
  engine.impl().client.skip_own_generations(vl::mls::kForwardGenerations);
}

std::unique_ptr<vl::mls::LeafBinding> account_leaf_binding(
    const velsora::session::HybridIdentity* account, ByteView signature_key) {
  // The id is derived from the account itself, so own_binding's identity check passes. Without an
  // account the binding carries no data of its own but can still verify the leaves of others.
  Bytes id;
  if (account != nullptr) {
    const auto aid =
        velsora::session::derive_account_id(velsora::session::identity_public_key(*account));
    id.assign(aid.view().begin(), aid.view().end());
  }
  return std::make_unique<AccountLeafBinding>(own_binding(account, id, signature_key));
}

std::expected<Bytes, MlsEngineError> identity_of_credential(const vl::mls::Member& member) {
  if (member.credential_type != 1) return err(MlsEngineError::NotBasicCredential);
  return member.identity;
}

}  // namespace velsora::controller
