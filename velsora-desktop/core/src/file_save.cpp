/*
 * Saves data under a requested name in a given folder without replacing a file that is there. The
 * name is first reduced to one cleaned path component, then numbered until a free one is found,
 * and the file is created exclusively, written, flushed and closed. save_file decodes base64 and
 * hands the bytes to save_file_written_by, which does the file work with whatever writer it gets.
 * A failure after creation removes the partial file.
 */
#include <fcntl.h>

#include <cerrno>
#include <vector>
#include <velsora/desktop/core/file_save.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

namespace velsora::desktop::core {
namespace {

constexpr std::string_view kFallback = "velsora-file.bin";
constexpr std::size_t kMaxChars = 120;
// A file name may take 255 bytes here; 15 stay free for a collision suffix " (4294967295)".
constexpr std::size_t kMaxBytes = 240;

// One code point with its UTF-8 bytes (the input is valid UTF-8: it came through JSON).
struct Cp {
  char32_t c;
  std::string_view bytes;
};

// Splits the text into code points, so that later steps drop or cut whole characters. The lead
// byte gives the length: C3 A9 has n = 2, and (3 << 6) | 0x29 makes U+00E9.
std::vector<Cp> decode(std::string_view s) {
  std::vector<Cp> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // Keeps substr and the loop below inside the text if the last sequence is short.
    if (i + n > s.size()) n = s.size() - i;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({c, s.substr(i, n)});
    i += n;
  }
  return out;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Direction controls make a name read otherwise than it is ("report\u202Egpj.exe" shows as
// "reportexe.jpg"), zero-width characters hide what stands in it.
bool invisible(char32_t c) {
  return c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '|' || invisible(c);
}

bool trimmed(char32_t c) { return c == '.' || is_white(c); }

// Tells whether the stem is a Windows device name, in any ASCII case: "com1" is one, "com0" and
// "com10" are not.
bool reserved(std::string_view stem) {
  std::string up(stem);
  for (auto& ch : up)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

}  // namespace

std::string sanitize_saved_file_name(std::string_view wanted) {
  // Only what follows the last slash or backslash counts, so the name cannot lead into another
  // folder; "a/b\c.txt" gives "c.txt", and "a/" gives an empty name.
  if (auto cut = wanted.find_last_of("/\\"); cut != std::string_view::npos)
    wanted = wanted.substr(cut + 1);
  // The dots are trimmed from what is kept, not from what was asked for: a dropped character
  // in front ("*.bash_profile") must not leave a hidden file behind it.
  std::vector<Cp> cps = decode(wanted);
  std::erase_if(cps, [](const Cp& cp) { return dropped(cp.c); });
  std::size_t b = 0;
  while (b < cps.size() && trimmed(cps[b].c)) ++b;
  std::vector<Cp> kept;
  std::size_t bytes = 0;
  for (std::size_t i = b; i < cps.size() && kept.size() < kMaxChars; ++i) {
    // Stops before a character that would pass the byte limit rather than splitting it: of 120
    // characters of 3 bytes each, 80 are kept. The trailing trim comes after this cut, which may
    // itself end on a dot or space.
    if (bytes + cps[i].bytes.size() > kMaxBytes) break;
    bytes += cps[i].bytes.size();
    kept.push_back(cps[i]);
  }
  while (!kept.empty() && trimmed(kept.back().c)) kept.pop_back();
  std::string name;
  for (const auto& cp : kept) name += cp.bytes;
  auto dot = name.rfind('.');
  std::string_view stem =
      dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(0, dot);
  // A name such as "..." is empty by now, and "con.txt" has the reserved stem "con"; both get the
  // fallback.
  if (name.empty() || reserved(stem)) return std::string(kFallback);
  return name;
}

// Puts the number before the last extension: "a.tar.gz" with 1 becomes "a.tar (1).gz". Without a
// dot, or with only a leading one, it goes at the end.
std::string collision_name(std::string_view name, std::uint32_t n) {
  auto dot = name.rfind('.');
  std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + suffix;
  return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

std::expected<std::string, std::string> save_file(
    vl::webshell::FileOps& files, const std::expected<std::filesystem::path, std::string>& folder,
    std::string_view name, std::string_view data_b64) {
  // Decoding comes first, so bad data ends the call before any file is created.
  auto data = vl::crypto::base64_decode(data_b64);
  if (!data) return std::unexpected(std::string("invalid file data"));
  return save_file_written_by(files, folder, name,
                              [&](int fd) { return files.write_all(fd, *data); });
}

std::expected<std::string, std::string> save_file_written_by(
    vl::webshell::FileOps& files, const std::expected<std::filesystem::path, std::string>& folder,
    std::string_view name, const FileWriter& write) {
  if (!folder) return std::unexpected("no Downloads folder: " + folder.error());
  std::string clean = sanitize_saved_file_name(name);
  std::uint32_t counter = 0;
  // With "a.txt" and "a (1).txt" present, the third pass creates "a (2).txt".
  for (;;) {
    std::string candidate = counter == 0 ? clean : collision_name(clean, counter);
    auto path = *folder / candidate;
    auto exists = files.lstat(path);
    // A failed lstat does not end the save; the open below then decides.
    if (exists && *exists) {
      // The counter is unsigned, so it returns to 0 after 4294967295, and that ends the search.
      if (++counter == 0) return std::unexpected(std::string("could not save: no free file name"));
      continue;
    }
    // Exclusive creation: a name taken between the test and now moves on to the next one.
    auto fd = files.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd && fd.error().value() == EEXIST) {
      if (++counter == 0) return std::unexpected(std::string("could not save: no free file name"));
      continue;
    }
    if (!fd) return std::unexpected("could not save: " + vl::webshell::error_text(fd.error()));
    auto w = write(*fd);
    if (w) w = files.fsync(*fd);
    // The descriptor is closed whether or not writing worked. An error from close counts only if
    // nothing failed before it, so the first error is the one reported.
    auto c = files.close(*fd);
    if (w && !c) w = c;
    if (!w) {
      (void)files.unlink(path);
      return std::unexpected("could not save: " + vl::webshell::error_text(w.error()));
    }
    return vl::json::lossy_utf8(path.native());
  }
}

}  // namespace velsora::desktop::core
