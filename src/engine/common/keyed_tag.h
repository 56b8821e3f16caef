#pragma once
// This user's key for the system's own marks: the keyed tags by which a temporary or a purge's
// trash that Lumivara made is told from anything else of the same form.
#include <string>
#include <string_view>

namespace engine::fs {

// The number of hexadecimal digits of a tag, and of `random_digits`.
inline constexpr size_t k_tag_digits = 16;

// 16 hexadecimal digits that hash `text` with this user's key (the file ".temporaries.key" of the
// data home's "lumivara" folder, made once by whichever process needs it first). Only a holder of
// the key makes them, so no file of the user's own is ever taken for one of the system's. A key
// that is damaged (a folder, a link, an empty file, a file of another size or another user's) is
// replaced under a lock, and the standard error says what stood there and where it went, so that
// every process of the user tags with one key again. Where no key can be had, the process makes
// one of its own, and only it can tell its tags then.
std::string keyed_tag(std::string_view text);
// 16 random hexadecimal digits.
std::string random_digits();
// Whether `text` is `k_tag_digits` lower-case hexadecimal digits.
bool is_tag_digits(std::string_view text);

}  // namespace engine::fs
