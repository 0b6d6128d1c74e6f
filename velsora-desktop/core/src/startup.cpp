#include <malloc.h>

#include <charconv>
#include <velsora/desktop/core/startup.hpp>
#include <velsora/model/sealed_blob.hpp>

namespace velsora::desktop::core {

std::expected<std::unique_ptr<Controller>, PortError> ControllerPort::restore_controller_from_text(
    std::string relay_base, vl::ByteView text, std::span<const store::BodyRange> bodies,
    const DeviceKey& key, std::vector<std::pair<std::uint64_t, std::size_t>>& placed) {
  placed.clear();
  if (!bodies.empty()) return std::unexpected(PortErrorKind::BodiesApart);
  const vl::Bytes sealed = model::seal_blob(key.view(), text);
  return restore_controller(std::move(relay_base), sealed, key);
}

namespace {

std::vector<vl::Bytes> envelopes_of(std::vector<store::JournalContents::EnvelopeAt>& held) {
  std::vector<vl::Bytes> out;
  out.reserve(held.size());
  for (auto& e : held) out.push_back(std::move(e.envelope));
  held.clear();
  return out;
}

}  // namespace

StartupAccount open_account(ControllerPort& port, vl::webshell::FileOps& ops,
                            const std::filesystem::path& snapshot_path,
                            const std::optional<std::filesystem::path>& mirror_path,
                            const DeviceKey& key, const std::string& relay_base) {
  StartupAccount out;
  auto locked = store::AccountFiles::lock(ops, {snapshot_path, mirror_path}, key);
  if (!locked) {
    out.refusal = locked.error();
    out.notices.push_back(store::refusal_text(locked.error()));
    return out;
  }
  store::AccountFiles& files = **locked;
  store::StartRead read = files.read_at_start();
  bool with_journal = false;
  bool applied = true;
  for (;;) {
    if (read.refusal) break;
    if (!read.snapshot) {
      out.controller = port.new_controller(relay_base);
      break;
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> placed;
    auto restored = port.restore_controller_from_text(relay_base, read.snapshot->text.view(),
                                                      read.snapshot->bodies, key, placed);
    if (!restored) {
      // A text that opens but does not restore is no account this program can run: that file
      // goes aside, and the mirror is tried before anything fresh.
      read = files.read_after_unrestorable(std::move(read));
      continue;
    }
    std::vector<const store::ChangeSet*> sets;
    for (const auto& c : read.journal.change_sets) sets.push_back(&c.set);
    with_journal = !sets.empty();
    if (with_journal && !(*restored)->apply_change_sets(sets, key)) {
      // A change set opens but does not apply: the account goes on from the ones before it, and
      // every envelope the journal kept after them is taken again on that state; the journal
      // itself is kept aside, as it alone holds the rest.
      const auto restore = [&]() {
        placed.clear();
        return port.restore_controller_from_text(relay_base, read.snapshot->text.view(),
                                                 read.snapshot->bodies, key, placed);
      };
      std::size_t applying = 0;
      if (auto probe = restore()) {
        while (applying < sets.size() &&
               (*probe)->apply_change_sets(std::span(sets).subspan(applying, 1), key))
          ++applying;
      }
      restored = restore();
      if (!restored || !(*restored)->apply_change_sets(std::span(sets).first(applying), key)) {
        read = files.read_after_unrestorable(std::move(read));
        continue;
      }
      with_journal = applying > 0;
      applied = false;
      const std::uint64_t after = applying > 0 ? read.journal.change_sets[applying - 1].index : 0;
      std::erase_if(read.journal.all_envelopes,
                    [&](const auto& e) { return applying > 0 && e.index < after; });
    }
    for (const auto& [seq, i] : placed) files.place_snapshot_body(seq, read.snapshot->bodies[i]);
    out.controller = std::move(*restored);
    break;
  }
  out.notices = read.notices;
  if (read.refusal) {
    out.refusal = std::move(read.refusal);
    return out;
  }
  if (!applied) {
    read.checkpoint_due = true;
    files.keep_journal_aside(read,
                             "holds changes that did not apply (what it had taken from the "
                             "relay was taken again)");
  }
  out.notices = read.notices;
  if (read.refusal) {
    out.refusal = std::move(read.refusal);
    return out;
  }
  files.started(read);
  files.repair_mirror(read);
  out.notices = read.notices;
  out.controller->set_attachment_bodies(files, false);
  out.controller->state_written(with_journal);
  if (read.legacy) {
    out.journaled = std::move(read.legacy_envelopes);
  } else {
    out.journaled = envelopes_of(applied ? read.journal.envelopes : read.journal.all_envelopes);
  }
  out.checkpoint_due = read.checkpoint_due || !read.snapshot;
  out.files = std::move(*locked);
  return out;
}

// Where the allocator itself starts mapping, held there so that it never rises: a file's pieces
// (384 KiB, a file's last one often less) and their envelopes are all above it, while a text's
// envelope and the account's records, many and small, stay below, where mapping each would cost
// two system calls and fresh pages.
void map_large_blocks() { mallopt(M_MMAP_THRESHOLD, 128 << 10); }

vl::webshell::WebMemoryConfig web_memory(const char* setting) {
  vl::webshell::WebMemoryConfig memory{
      .limit_mib = 1024, .conservative = 0.25, .strict = 0.35, .poll_seconds = 3};
  if (setting == nullptr || *setting == '\0') return memory;
  const std::string_view text(setting);
  unsigned mib = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
  // A terabyte at most: the engine takes the limit in MiB as a 32-bit count.
  if (ec == std::errc{} && end == text.data() + text.size() && mib <= (1U << 20))
    memory.limit_mib = mib;
  return memory;
}

}  // namespace velsora::desktop::core
