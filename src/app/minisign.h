#pragma once
// Minisign public keys and signatures, and the check of a signature over a file's bytes.
#include <array>
#include <string>
#include <string_view>

#include "engine/common/result.h"

namespace app::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};  // Ed25519
};

// From the text of a public-key file: an untrusted comment line, then the key line.
engine::Result<PublicKey> parse_public_key(std::string_view file_text);
// From the standard Base64 of a whole public-key file.
engine::Result<PublicKey> decode_public_key(std::string_view base64_of_file);

enum class Algorithm {
  Plain,      // "Ed": the signature is over the bytes themselves
  Prehashed,  // "ED": over their BLAKE2b-512 hash
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  // Over the signature followed by the trusted comment.
  std::array<unsigned char, 64> global_signature{};
};

// From the text of a signature file: untrusted comment, signature, trusted comment, global
// signature, one line each.
engine::Result<Signature> parse_signature(std::string_view file_text);

// Checks that `signature` was made by `key` over `bytes`, and that its trusted comment is the
// one that was signed.
engine::Status verify(const PublicKey& key, const Signature& signature, std::string_view bytes);

// The identifier as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

}  // namespace app::minisign
