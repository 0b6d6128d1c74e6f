#include <fcntl.h>
#include <malloc.h>

#include <cerrno>
#include <velsora/desktop/core/journal.hpp>
#include <velsora/desktop/core/startup.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/model/stored_json.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::desktop::core {
namespace {

// Far more copies than anyone keeps; past it the snapshot is not set aside (and the start stops).
constexpr int kMaxSetAside = 1000;
// The extensions of the copies set aside: an unreadable snapshot is moved, a damaged journal
// copied (it stays where it is until the snapshot written at start covers what it held).
constexpr std::string_view kUnreadable = "unreadable";
constexpr std::string_view kDamagedJournal = "damaged-journal";

std::filesystem::path aside_name(const std::filesystem::path& path, std::string_view kind, int n) {
  return vl::webshell::sibling_with_extension(
      path, n == 1 ? std::string(kind) : std::string(kind) + "-" + std::to_string(n));
}

// The first set-aside name of `path` that is free; the error where none is.
vl::webshell::FileResult<std::filesystem::path> free_aside_name(vl::webshell::FileOps& files,
                                                                const std::filesystem::path& path,
                                                                std::string_view kind) {
  for (int n = 1; n <= kMaxSetAside; ++n) {
    auto aside = aside_name(path, kind, n);
    auto there = files.lstat(aside);
    if (!there) return std::unexpected(there.error());
    if (!*there) return aside;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Moves the snapshot to the first set-aside name that is free; the new path, or the error.
vl::webshell::FileResult<std::filesystem::path> set_aside(
    vl::webshell::FileOps& files, const std::filesystem::path& snapshot_path) {
  auto aside = free_aside_name(files, snapshot_path, kUnreadable);
  if (!aside) return aside;
  if (auto r = files.rename(snapshot_path, *aside); !r) return std::unexpected(r.error());
  (void)files.fsync_dir(snapshot_path.parent_path());
  return aside;
}

// Copies the journal, byte for byte, to the first set-aside name that is free (never over a
// file that is there); the copy's path, or the error.
vl::webshell::FileResult<std::filesystem::path> copy_aside(vl::webshell::FileOps& files,
                                                           const std::filesystem::path& journal) {
  auto bytes = files.read_all(journal);
  if (!bytes) return std::unexpected(bytes.error());
  auto aside = free_aside_name(files, journal, kDamagedJournal);
  if (!aside) return aside;
  auto fd = files.open(*aside, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto w = files.write_all(*fd, *bytes);
  if (w) w = files.fsync(*fd);
  auto c = files.close(*fd);
  if (w) w = c;
  if (w) w = files.fsync_dir(journal.parent_path());
  if (!w) {
    // What was written is no copy; the journal itself is left as it is.
    (void)files.unlink(*aside);
    return std::unexpected(w.error());
  }
  return aside;
}

// The account of one sealed snapshot with the state records journaled on top of it, and (in
// `out.journaled`) the envelopes to take on it. Records that do not apply, or a text that does
// not restore, leave the account on what did: the changes after that are lost then, never the
// account, and never an envelope (the relay has let go of it): each is taken again.
// A damaged journal is kept as it is before anything is read from it, or the account does not
// run: the start's first write would leave nothing of it. So is one whose state records do not
// all apply, as it alone still holds what they said.
std::expected<std::unique_ptr<Controller>, std::string> restore_with_records(
    ControllerPort& port, vl::webshell::FileOps& files, const std::filesystem::path& journal,
    vl::ByteView sealed, const SnapshotHash& base, const DeviceKey& key,
    const std::string& relay_base, StartupAccount& out) {
  std::vector<std::string>& notices = out.notices;
  JournalContents held = journal_read_all(files, journal, key, base);
  std::optional<std::filesystem::path> kept;
  // Copies the journal aside once; false (the refusal set) where that cannot be done.
  const auto keep_aside = [&](std::string_view refused, std::string_view told) {
    if (kept) return true;
    auto aside = copy_aside(files, journal);
    if (!aside) {
      const std::string why =
          " and could not be preserved (" + vl::webshell::error_text(aside.error()) + ")";
      out.refusal = "the journal " + journal.string() + " " + std::string(refused) + why;
      notices.push_back("velsora-desktop: journal " + std::string(told) + why);
      return false;
    }
    kept = std::move(*aside);
    return true;
  };
  if (held.damaged && keep_aside("is damaged", "damaged")) {
    std::string line = "velsora-desktop: journal damaged \u2014 preserved at " + kept->string() +
                       "; what could be read of it was restored";
    if (held.left_out > 0)
      line += " (" + std::to_string(held.left_out) +
              " later changes behind the damage are kept only there)";
    notices.push_back(std::move(line));
  }
  // Tells that the state records after the first `applied` were left out (`what` did not come
  // back), keeping the journal that still holds them.
  const auto left_out = [&](std::size_t applied, std::string_view what) {
    const std::size_t again = envelopes_taken_again(held, applied);
    const bool kept_before = kept.has_value();
    if (!keep_aside("holds changes that did not come back", "changes did not come back")) return;
    std::string line = "velsora-desktop: " + std::string(what);
    line += kept_before ? " and were left out" : " \u2014 preserved at " + kept->string();
    if (again > 0) line += "; the messages it held were taken again";
    notices.push_back(std::move(line));
  };
  if (held.states.empty()) {
    out.journaled = envelopes_to_take(held, 0);
    return port.restore_controller(relay_base, sealed, key);
  }
  if (auto opened = model::open_blob(key.view(), sealed)) {
    ReplayedState replayed = apply_state_records(opened->view(), held.states, key);
    *opened = vl::crypto::SecretBytes();
    auto restored = replayed.split
                        ? port.restore_controller_from_parts(relay_base, replayed.outer.view(),
                                                             replayed.pickle.view(), key)
                        : port.restore_controller_from_text(relay_base, replayed.text.view(), key);
    if (restored) {
      if (replayed.applied != held.states.size())
        left_out(replayed.applied, "the journal's later changes did not apply");
      out.journaled = envelopes_to_take(held, replayed.applied);
      return restored;
    }
    left_out(0, "the changes journaled after the snapshot did not restore");
  }
  out.journaled = envelopes_to_take(held, 0);
  return port.restore_controller(relay_base, sealed, key);
}

}  // namespace

std::expected<std::unique_ptr<Controller>, std::string>
ControllerPort::restore_controller_from_text(std::string relay_base, vl::ByteView text,
                                             const DeviceKey& key) {
  const vl::Bytes sealed = model::seal_blob(key.view(), text);
  return restore_controller(std::move(relay_base), sealed, key);
}

std::expected<std::unique_ptr<Controller>, std::string>
ControllerPort::restore_controller_from_parts(std::string relay_base, vl::ByteView outer,
                                              vl::ByteView pickle, const DeviceKey& key) {
  const std::string_view o = vl::as_string(outer);
  if (!o.starts_with(model::kSnapshotPickleKey))
    return std::unexpected(std::string("snapshot text does not parse"));
  const vl::Bytes sealed_pickle = model::seal_blob(key.view(), pickle);
  std::string text;
  text.reserve(o.size() + model::json_byte_array_bound(sealed_pickle.size()));
  text.append(o.substr(0, model::kSnapshotPickleAt));
  model::write_json_byte_array(sealed_pickle, text);
  text.append(o.substr(model::kSnapshotPickleAt));
  auto restored = restore_controller_from_text(std::move(relay_base), vl::as_bytes(text), key);
  vl::crypto::wipe(text.data(), text.size());
  return restored;
}

std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& snapshot_path) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (int n = 1; n <= kMaxSetAside; ++n) {
    for (const std::string_view kind : {kUnreadable, kDamagedJournal}) {
      auto aside = aside_name(snapshot_path, kind, n);
      if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) out.push_back(aside);
    }
  }
  return out;
}

StartupAccount open_account(ControllerPort& port, vl::webshell::FileOps& files,
                            const std::filesystem::path& snapshot_path,
                            const std::optional<std::filesystem::path>& mirror_path,
                            const DeviceKey& key, const std::string& relay_base) {
  StartupAccount out;
  const std::filesystem::path journal =
      vl::webshell::sibling_with_extension(snapshot_path, "journal");
  auto snapshot = files.read_all(snapshot_path);
  if (snapshot) {
    const SnapshotHash base = snapshot_hash(*snapshot);
    auto restored =
        restore_with_records(port, files, journal, *snapshot, base, key, relay_base, out);
    if (restored) {
      out.controller = std::move(*restored);
      out.restored_from = base;
      return out;
    }
    out.journaled.clear();
    auto aside = set_aside(files, snapshot_path);
    if (aside) {
      out.notices.push_back(
          "velsora-desktop: snapshot unreadable under the current key \u2014 preserved at " +
          aside->string() + " and starting fresh");
    } else {
      out.protect_snapshot = true;
      out.refusal = "the account file " + snapshot_path.string() +
                    " cannot be opened under the current key and could not be set aside (" +
                    vl::webshell::error_text(aside.error()) + ")";
      out.notices.push_back("velsora-desktop: snapshot unreadable and could not be preserved (" +
                            vl::webshell::error_text(aside.error()) + ")");
    }
    out.controller = port.new_controller(relay_base);
    return out;
  }
  // A file that is there but cannot be read may still hold the account: it is moved aside
  // untouched, and the mirror or a fresh account go on; where it cannot be moved, nothing runs.
  if (snapshot.error().value() != ENOENT) {
    auto aside = set_aside(files, snapshot_path);
    if (aside) {
      out.notices.push_back("velsora-desktop: snapshot could not be read (" +
                            vl::webshell::error_text(snapshot.error()) + ") \u2014 preserved at " +
                            aside->string());
    } else {
      out.protect_snapshot = true;
      out.refusal = "the account file " + snapshot_path.string() + " could not be read (" +
                    vl::webshell::error_text(snapshot.error()) + ") and could not be set aside (" +
                    vl::webshell::error_text(aside.error()) + ")";
    }
  }
  if (mirror_path) {
    auto mirror = files.read_all(*mirror_path);
    if (mirror) {
      const auto mirror_journal = vl::webshell::sibling_with_extension(*mirror_path, "journal");
      const SnapshotHash base = snapshot_hash(*mirror);
      if (auto restored = restore_with_records(port, files, mirror_journal, *mirror, base, key,
                                               relay_base, out)) {
        out.controller = std::move(*restored);
        out.restored_from = base;
        out.notices.push_back(
            "velsora-desktop: primary snapshot missing \u2014 self-healed from the durable mirror");
        return out;
      }
      out.journaled.clear();
    } else if (mirror.error().value() != ENOENT) {
      out.protect_mirror = true;
    }
  }
  out.controller = port.new_controller(relay_base);
  return out;
}

void map_large_blocks() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace velsora::desktop::core
