#pragma once
// Canonical text forms of bytes: standard base64 (RFC 4648 section 4) and hex. Decoders are
// strict: base64 must be padded, have zero trailing bits and no white space or other
// characters; hex is an even number of digits of either case. Encoders write the one
// canonical form (hex in lower case).

#include <expected>
#include <string>
#include <string_view>
#include <vl/base.hpp>
#include <vl/crypto/error.hpp>
#include <vl/crypto/secret.hpp>

namespace vl::crypto {

// Returns the padded standard base64 text of data.
[[nodiscard]] std::string base64_encode(ByteView data);
// Returns the bytes of canonical base64 text; BadBase64 for anything else.
[[nodiscard]] std::expected<Bytes, Error> base64_decode(std::string_view text);
// As base64_decode, into storage that wipes (for encoded key material).
[[nodiscard]] std::expected<SecretBytes, Error> base64_decode_secret(std::string_view text);

// Returns the lower-case hex text of data (two digits per byte).
[[nodiscard]] std::string hex_encode(ByteView data);
// Returns the bytes of hex text (digits of either case, even count); BadHex for anything else.
[[nodiscard]] std::expected<Bytes, Error> hex_decode(std::string_view text);
// The same two by table, for what is public (envelopes, keys, signatures, routes): a request is
// mostly such hex, and the constant-time forms above are for secrets.
[[nodiscard]] std::string hex_encode_public(ByteView data);
[[nodiscard]] std::expected<Bytes, Error> hex_decode_public(std::string_view text);

}  // namespace vl::crypto
