// Reading minisign's key and signature files and checking signatures with libsodium.
#include "app/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "engine/common/format.h"

namespace app::minisign {

namespace {

using engine::fail;
using engine::fmt;

constexpr std::string_view k_untrusted_prefix = "untrusted comment:";
// The space at the end belongs to the prefix: parse_signature cuts off exactly this length, and
// what is left must be the signed text byte for byte.
constexpr std::string_view k_trusted_prefix = "trusted comment: ";

bool ready() {
  // Runs once, even with several threads calling. sodium_init gives 1 when the library was already
  // initialised, so only a negative result is a failure, and that failure is kept for later calls.
  static const bool initialised = sodium_init() >= 0;
  return initialised;
}

// Standard Base64 with padding, nothing else allowed.
std::optional<std::string> from_base64(std::string_view text) {
  // Four characters carry three bytes, and the extra 3 leaves room for an incomplete last group.
  // The 56 characters of a public key line get 45 bytes here and are cut to 42 below.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium stops at the first character it can't decode and still
  // reports success, so the comparison of `end` is what rejects trailing text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// A line of `size` bytes in Base64.
engine::Result<std::string> decode_line(std::string_view line, size_t size, std::string_view what) {
  auto bytes = from_base64(line);
  // The exact length matters beyond the format: copy_into reads at fixed offsets without checking
  // bounds.
  if (!bytes || bytes->size() != size) return fail(fmt("the {} is not valid", what));
  return *bytes;
}

// Lines without their line feed (or carriage return and line feed).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // The lines are views into `text`, which must outlive them. A final line feed adds no empty
  // line: "a\r\nb\n" gives "a" and "b".
  while (!text.empty()) {
    size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

template <size_t N>
void copy_into(std::array<unsigned char, N>& out, const std::string& from, size_t offset) {
  std::memcpy(out.data(), from.data() + offset, N);
}

}  // namespace

engine::Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(k_untrusted_prefix))
    return fail("the public key is not a minisign public-key file");
  // Two bytes of algorithm, eight of key identifier, 32 of key: 42 in all, which puts the
  // identifier at offset 2 and the key at 10.
  std::string bytes = TRY(decode_line(lines[1], 2 + 8 + 32, "public key line"));
  if (!bytes.starts_with("Ed")) return fail("the public key is not an Ed25519 key");
  PublicKey key;
  copy_into(key.key_id, bytes, 2);
  copy_into(key.key, bytes, 10);
  return key;
}

// The key line ends up decoded twice: once here as part of the whole file, then by itself in
// parse_public_key.
engine::Result<PublicKey> decode_public_key(std::string_view base64_of_file) {
  auto text = from_base64(base64_of_file);
  if (!text || text->empty()) return fail("the public key is not valid Base64");
  return parse_public_key(*text);
}

engine::Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(k_untrusted_prefix) || !lines[2].starts_with(k_trusted_prefix))
    return fail("the signature is not a minisign signature file");
  // Laid out like the key line, but with a 64-byte signature in place of the key, 74 bytes in all.
  std::string bytes = TRY(decode_line(lines[1], 2 + 8 + 64, "signature line"));
  Signature signature;
  if (bytes.starts_with("Ed"))
    signature.algorithm = Algorithm::Plain;
  else if (bytes.starts_with("ED"))
    signature.algorithm = Algorithm::Prehashed;
  else
    return fail("the signature uses an unknown algorithm");
  copy_into(signature.key_id, bytes, 2);
  copy_into(signature.signature, bytes, 10);
  signature.trusted_comment = lines[2].substr(k_trusted_prefix.size());
  std::string global = TRY(decode_line(lines[3], 64, "global signature line"));
  copy_into(signature.global_signature, global, 0);
  return signature;
}

engine::Status verify(const PublicKey& key, const Signature& signature, std::string_view bytes) {
  if (!ready()) return fail("the signature library could not be started");
  // Compared first, so that a file signed with another key gets an error naming both identifiers
  // instead of a plain mismatch.
  if (signature.key_id != key.key_id)
    return fail(fmt("the signature was made with the key {}, not with the trusted key {}",
                    key_id_text(signature.key_id), key_id_text(key.key_id)));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int checked = 0;
  if (signature.algorithm == Algorithm::Prehashed) {
    // The maximum size is 64 bytes, the BLAKE2b-512 length that prehashed signatures are made
    // over; a shorter hash would never match.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data, bytes.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), data, bytes.size(), key.key.data());
  }
  if (checked != 0) return fail("the signature does not match the file");
  // The global signature covers the 64 raw signature bytes followed directly by the comment, so a
  // 20-byte comment makes an 84-byte message. This ties the comment to this very signature.
  std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the signature's trusted comment has been altered");
  return {};
}

std::string key_id_text(const KeyId& id) {
  // minisign shows the identifier as a little-endian number.
  static constexpr char k_digits[] = "0123456789ABCDEF";
  std::string out;
  // Last byte first, and within a byte the high half first: an identifier stored as 01 02 up to 08
  // reads "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out.push_back(k_digits[*it >> 4]);
    out.push_back(k_digits[*it & 0xF]);
  }
  return out;
}

}  // namespace app::minisign
