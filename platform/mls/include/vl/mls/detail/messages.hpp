/*
 * Plain value types for MLS wire data, from credentials and leaf nodes up through proposals,
 * commits and framed content to the outer message envelope. Types with their own encode and decode
 * write to a Writer and read from a Reader, while small ones without them have to be handled by
 * the structure that holds them. Where the wire format is a tagged union, most types here hold a
 * tag beside separate fields, so code must set the tag and the matching field together and read
 * only the field the tag selects. Signed types offer tbs(), the bytes their signature is made
 * over. The two templates at the end turn a value into a whole buffer and back.
 */
#pragma once
// Every RFC 9420 structure the library reads or writes, with its exact TLS encoding.
// decode() reads one value and leaves the reader failed on any malformation; callers that
// take a whole buffer check Reader::done().

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>
#include <vl/base.hpp>
#include <vl/mls/detail/codec.hpp>

namespace vl::mls::detail {

inline constexpr std::uint16_t kVersionMls10 = 1;
inline constexpr std::uint16_t kSuite1 = 1;

// The wire format goes into the signed content bytes and the confirmed transcript hash, so a
// signature made for a PrivateMessage does not verify for the same content framed as a
// PublicMessage.
enum class WireFormat : std::uint16_t {
  PublicMessage = 1,
  PrivateMessage = 2,
  Welcome = 3,
  GroupInfo = 4,
  KeyPackage = 5,
};
enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };
enum class SenderType : std::uint8_t {
  Member = 1,
  External = 2,
  NewMemberProposal = 3,
  NewMemberCommit = 4
};
enum class LeafNodeSource : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };
enum class ProposalType : std::uint16_t {
  Add = 1,
  Update = 2,
  Remove = 3,
  Psk = 4,
  ReInit = 5,
  ExternalInit = 6,
  GroupContextExtensions = 7,
};
inline constexpr std::uint16_t kCredentialBasic = 1;
inline constexpr std::uint16_t kCredentialX509 = 2;
inline constexpr std::uint16_t kExtRatchetTree = 2;

// The type is a raw integer and selects identity or certificates.
struct Credential {
  std::uint16_t type = kCredentialBasic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509
  void encode(Writer& w) const;
  static Credential decode(Reader& r);
  bool operator==(const Credential&) const = default;
};

// The lists hold raw 16-bit code points, not enum values, so a peer can advertise values this
// library has no name for and they still compare and re-encode.
struct Capabilities {
  std::vector<std::uint16_t> versions, cipher_suites, extensions, proposals, credentials;
  void encode(Writer& w) const;
  static Capabilities decode(Reader& r);
  bool operator==(const Capabilities&) const = default;
};

// Seconds, checked with slack on both sides: with not_before 1000 and a slack of 300, a clock
// reading of 800 is accepted.
struct Lifetime {
  std::uint64_t not_before = 0, not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

// The data stays opaque here, so an extension of an unknown type can be carried without being
// understood.
struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};
void encode_extensions(Writer& w, const std::vector<Extension>& e);
std::vector<Extension> decode_extensions(Reader& r);

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  // Selects which of the two fields below applies; an Update leaf uses neither. Equality compares
  // both regardless, so a leftover value in the unused one makes otherwise equal leaves differ.
  LeafNodeSource source = LeafNodeSource::KeyPackage;
  Lifetime lifetime;  // key_package
  Bytes parent_hash;  // commit
  std::vector<Extension> extensions;
  Bytes signature;
  void encode(Writer& w) const;
  static LeafNode decode(Reader& r);
  // LeafNodeTBS; group_id and leaf_index only count for the update and commit sources.
  Bytes tbs(ByteView group_id, std::uint32_t leaf_index) const;
  bool operator==(const LeafNode&) const = default;

 private:
  void encode_content(Writer& w) const;
};

// Two signatures are nested here: the leaf node carries its own, and the outer one covers the
// package with that leaf inside. Sign the leaf first, since changing it afterwards invalidates the
// outer signature.
struct KeyPackage {
  std::uint16_t version = kVersionMls10;
  std::uint16_t cipher_suite = kSuite1;
  // Must differ from the leaf's encryption_key, or the package fails validation.
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
  void encode(Writer& w) const;
  static KeyPackage decode(Reader& r);
  Bytes tbs() const;
  bool operator==(const KeyPackage&) const = default;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  // Leaf indices, not node indices: leaf 3 is node 6 in the array. These leaves were added below
  // this node after its key was set, so they do not hold its private key.
  std::vector<std::uint32_t> unmerged_leaves;
  void encode(Writer& w) const;
  static ParentNode decode(Reader& r);
  bool operator==(const ParentNode&) const = default;
};

struct Node {
  // The order of alternatives matters, because is_leaf() tests for index 0. Calling leaf() on a
  // parent, or parent() on a leaf, throws std::bad_variant_access.
  std::variant<LeafNode, ParentNode> v;
  bool is_leaf() const { return v.index() == 0; }
  const LeafNode& leaf() const { return std::get<0>(v); }
  LeafNode& leaf() { return std::get<0>(v); }
  const ParentNode& parent() const { return std::get<1>(v); }
  ParentNode& parent() { return std::get<1>(v); }
  const Bytes& encryption_key() const {
    return is_leaf() ? leaf().encryption_key : parent().encryption_key;
  }
  void encode(Writer& w) const;
  static Node decode(Reader& r);
  bool operator==(const Node&) const = default;
};

// optional<Node> ratchet_tree<V>, exactly as sent.
using NodeList = std::vector<std::optional<Node>>;
void encode_node_list(Writer& w, const NodeList& nodes);
NodeList decode_node_list(Reader& r);

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  void encode(Writer& w) const;
  static HpkeCiphertext decode(Reader& r);
  bool operator==(const HpkeCiphertext&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  // One ciphertext per node in the resolution of the copath child, less the excluded leaves: a
  // resolution of three with one newly added leaf gives two. A receiver finds its own by position,
  // so the order must be kept.
  std::vector<HpkeCiphertext> encrypted_path_secret;
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  // One entry per node of the sender's filtered direct path, from the leaf towards the root; a
  // different count makes the merge fail.
  std::vector<UpdatePathNode> nodes;
  void encode(Writer& w) const;
  static UpdatePath decode(Reader& r);
  bool operator==(const UpdatePath&) const = default;
};

inline constexpr std::uint8_t kPskExternal = 1;
inline constexpr std::uint8_t kPskResumption = 2;
struct PreSharedKeyId {
  // An external PSK uses psk_id; a resumption PSK uses usage, psk_group_id and psk_epoch. The
  // nonce belongs to both.
  std::uint8_t psk_type = kPskExternal;
  Bytes psk_id;            // external
  std::uint8_t usage = 1;  // resumption
  Bytes psk_group_id;
  std::uint64_t psk_epoch = 0;
  Bytes psk_nonce;
  void encode(Writer& w) const;
  static PreSharedKeyId decode(Reader& r);
  bool operator==(const PreSharedKeyId&) const = default;
};

struct ReInit {
  Bytes group_id;
  std::uint16_t version = 0, cipher_suite = 0;
  std::vector<Extension> extensions;
  bool operator==(const ReInit&) const = default;
};

struct Proposal {
  ProposalType type = ProposalType::Add;
  std::optional<KeyPackage> add;      // Add
  std::optional<LeafNode> update;     // Update
  // A leaf index with no presence flag: 0 is a valid leaf, so only type tells whether it means
  // anything.
  std::uint32_t removed = 0;          // Remove
  std::optional<PreSharedKeyId> psk;  // PreSharedKey
  std::optional<ReInit> reinit;       // ReInit
  Bytes kem_output;                   // ExternalInit
  std::vector<Extension> extensions;  // GroupContextExtensions
  Bytes unknown;                      // any other type: not decodable, kept empty
  void encode(Writer& w) const;
  static Proposal decode(Reader& r);
  bool operator==(const Proposal&) const = default;
};

struct ProposalOrRef {
  // When this is empty, the entry stands for a proposal sent earlier and named by reference.
  std::optional<Proposal> proposal;  // by value
  Bytes reference;                   // by reference
  bool operator==(const ProposalOrRef&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  void encode(Writer& w) const;
  static Commit decode(Reader& r);
  bool operator==(const Commit&) const = default;
};

struct Sender {
  SenderType type = SenderType::Member;
  std::uint32_t index = 0;  // leaf index (member) or sender index (external)
  void encode(Writer& w) const;
  static Sender decode(Reader& r);
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  ContentType content_type = ContentType::Application;
  Bytes application_data;
  std::optional<Proposal> proposal;
  std::optional<Commit> commit;
  void encode(Writer& w) const;
  static FramedContent decode(Reader& r);
  // The body alone (application_data, Proposal or Commit), as inside PrivateMessageContent.
  void encode_body(Writer& w) const;
  // Set content_type before calling this, since the body does not carry its own type and the
  // reader alone cannot tell which of the three to expect.
  void decode_body(Reader& r);
  bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commit only
  // The caller passes the content type because the encoding has no marker saying whether a
  // confirmation tag follows.
  void encode(Writer& w, ContentType t) const;
  static FramedContentAuthData decode(Reader& r, ContentType t);
  bool operator==(const FramedContentAuthData&) const = default;
};

struct GroupContext {
  std::uint16_t version = kVersionMls10;
  std::uint16_t cipher_suite = kSuite1;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  void encode(Writer& w) const;
  static GroupContext decode(Reader& r);
  // The encoded context, which feeds the key schedule and the signatures. A change to any field
  // therefore gives different epoch secrets.
  Bytes bytes() const;
  bool operator==(const GroupContext&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  void encode(Writer& w) const;
  static PublicMessage decode(Reader& r);
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  // Its key and nonce are derived from ciphertext, so a sender must seal the content first, and a
  // receiver opens this first to learn whose ratchet and which generation to use.
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  void encode(Writer& w) const;
  static PrivateMessage decode(Reader& r);
  bool operator==(const PrivateMessage&) const = default;
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
  void encode(Writer& w) const;
  static GroupInfo decode(Reader& r);
  Bytes tbs() const;
  bool operator==(const GroupInfo&) const = default;
};

struct GroupSecrets {
  Bytes joiner_secret;
  // Optional so that absent differs from empty. When present, the joiner derives the private keys
  // of the ancestors it shares with the committer from it.
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyId> psks;
  void encode(Writer& w) const;
  static GroupSecrets decode(Reader& r);
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  // The KeyPackageRef of the invited package, by which a joiner finds its own entry among the
  // secrets.
  Bytes new_member;
  HpkeCiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  std::uint16_t cipher_suite = kSuite1;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  void encode(Writer& w) const;
  static Welcome decode(Reader& r);
  bool operator==(const Welcome&) const = default;
};

struct MlsMessage {
  std::uint16_t version = kVersionMls10;
  WireFormat wire_format = WireFormat::PrivateMessage;
  // The alternatives follow WireFormat order, index 0 for value 1 up to index 4 for value 5.
  // Assigning body does not update wire_format, so set both.
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  void encode(Writer& w) const;
  static MlsMessage decode(Reader& r);
  bool operator==(const MlsMessage&) const = default;
};

// Decodes exactly one T from the whole of b, or nothing.
template <class T>
std::optional<T> decode_all(ByteView b) {
  // The value is decoded before the reader is checked, so v may be partly filled at that point and
  // is dropped. Trailing bytes count as failure too. T needs a decode taking only the reader,
  // which rules out FramedContentAuthData.
  Reader r(b);
  T v = T::decode(r);
  if (!r.done()) return std::nullopt;
  return v;
}
template <class T>
Bytes encode_one(const T& v) {
  Writer w;
  v.encode(w);
  return std::move(w).take();
}

}  // namespace vl::mls::detail
