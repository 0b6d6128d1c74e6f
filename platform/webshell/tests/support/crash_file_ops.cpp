// Test support: the recording file operations and the crash model.

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vl/crypto/hash.hpp>
#include <vl/webshell/crash_file_ops.hpp>

namespace vl::webshell {

namespace {

// Records the disk steps a program takes in a set of watched folders, then works out what a power
// loss could leave there. The recorder passes each call to the wrapped operations first and, once
// it succeeds, appends a step under one mutex. The model replays those steps in order, holding
// changes as pending until a flush of their file or folder makes them durable. At a chosen point
// it combines durable and pending changes into distinct states, which can be written out as real
// folders. Both halves must number files alike, since steps name a file by number and not by name.
constexpr std::uint64_t kBlock = 4096;

// The bytes of every regular file directly in `folder`.
FolderFiles read_folder(const Path& folder) {
  FolderFiles out;
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened gives an empty listing and not
  // an exception. Subfolders are skipped, not descended into.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    out[e.path().filename().string()] = Bytes(text.begin(), text.end());
  }
  return out;
}

// Grows the content with zeros when the write ends past it and never shrinks it. Two bytes written
// at offset 5 of a 3-byte file give 7 bytes, with bytes 3 and 4 zero.
void write_at(Bytes& content, std::uint64_t offset, ByteView bytes) {
  if (content.size() < offset + bytes.size()) content.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Applies one data step to `content`; for a write, only the 4 KiB blocks `keep` says yes to.
template <class Keep>
void apply_data(Bytes& content, const DiskStep& step, Keep keep) {
  switch (step.kind) {
    case DiskStep::Kind::write: {
      std::uint64_t at = step.offset;
      const std::uint64_t end = step.offset + step.bytes.size();
      // Cuts the write at the file's 4 KiB boundaries, but numbers the pieces from the write's own
      // start. 200 bytes at offset 4000 become piece 0 (4000 to 4096, 96 bytes) and piece 1 (4096
      // to 4200, 104 bytes). An empty write never enters the loop, so it does not extend the file.
      for (std::size_t block = 0; at < end; ++block) {
        const std::uint64_t next = std::min(end, (at / kBlock + 1) * kBlock);
        if (keep(block))
          write_at(
              content, at,
              ByteView(step.bytes).subspan(at - step.offset, static_cast<std::size_t>(next - at)));
        at = next;
      }
      break;
    }
    case DiskStep::Kind::resize:
      content.resize(static_cast<std::size_t>(step.offset), 0);
      break;
    // Unlike a resize, an allocation never shortens the content.
    case DiskStep::Kind::allocate:
      if (content.size() < step.offset) content.resize(static_cast<std::size_t>(step.offset), 0);
      break;
    default:
      break;
  }
}

// How many pieces apply_data would cut this write into. 200 bytes at offset 4000 touch blocks 0
// and 1, so the answer is 2 although they would fit in one block. The empty case must leave early,
// as the subtraction of 1 would wrap around at offset 0.
std::size_t blocks_of(const DiskStep& step) {
  if (step.bytes.empty()) return 0;
  const std::uint64_t first = step.offset / kBlock;
  const std::uint64_t last = (step.offset + step.bytes.size() - 1) / kBlock;
  return static_cast<std::size_t>(last - first + 1);
}

// Replays one folder step on a map from name to file number. Only names change here; the files'
// bytes are kept elsewhere, so a name taken over or removed leaves its old file's content
// untouched.
void apply_entry(std::map<std::string, std::uint64_t>& names, const DiskStep& step) {
  switch (step.kind) {
    case DiskStep::Kind::create:
      names[step.name] = step.file;
      break;
    case DiskStep::Kind::rename: {
      // A move of a name the state does not hold (its making was lost) moves nothing.
      auto it = names.find(step.name);
      if (it == names.end()) break;
      // The number is copied out first because the erase invalidates the iterator.
      const std::uint64_t file = it->second;
      names.erase(it);
      names[step.to] = file;
      break;
    }
    case DiskStep::Kind::unlink:
      names.erase(step.name);
      break;
    default:
      break;
  }
}

}  // namespace

// Takes the starting content and numbers the files found, so it has to be built before the
// recorded program changes the folders. Numbers run on from one folder to the next, in the name
// order of the map: two files in the first folder get 0 and 1, and the second folder starts at 2.
// CrashModel's constructor counts the same way and the two must stay in step.
RecordingFileOps::RecordingFileOps(FileOps& inner, std::vector<Path> folders)
    : ForwardingFileOps(inner), folders_(std::move(folders)) {
  names_.resize(folders_.size());
  for (std::size_t f = 0; f < folders_.size(); ++f) {
    initial_.push_back(read_folder(folders_[f]));
    for (const auto& [name, bytes] : initial_.back()) names_[f][name] = next_file_++;
  }
}

// Returns a copy made under the lock, so the caller can go through it while other threads go on
// recording.
std::vector<DiskStep> RecordingFileOps::steps() const {
  const std::lock_guard hold(mutex_);
  return steps_;
}

std::size_t RecordingFileOps::step_count() const {
  const std::lock_guard hold(mutex_);
  return steps_.size();
}

// The place is a count of steps, not the index of one: a mark returned as 5 stands after steps 0
// to 4, so replaying the first 5 steps gives the disk at that moment.
std::size_t RecordingFileOps::mark(std::string label) {
  const std::lock_guard hold(mutex_);
  marks_.push_back(StepMark{steps_.size(), std::move(label)});
  return steps_.size();
}

std::vector<StepMark> RecordingFileOps::marks() const {
  const std::lock_guard hold(mutex_);
  return marks_;
}

// Compares the parent path as it is spelled, without resolving links or relative parts, so callers
// must name a folder the way the constructor was given it. Files in subfolders do not match. The
// outputs are left unchanged when the answer is false.
bool RecordingFileOps::watched(const Path& path, std::size_t& folder, std::string& name) const {
  const Path parent = path.parent_path();
  for (std::size_t f = 0; f < folders_.size(); ++f) {
    if (parent == folders_[f]) {
      folder = f;
      name = path.filename().string();
      return true;
    }
  }
  return false;
}

// Takes no lock itself: callers already hold mutex_, and locking it a second time would be an
// error.
void RecordingFileOps::record(DiskStep step) { steps_.push_back(std::move(step)); }

// Fills in only what identifies the file. The offset stays 0, which open relies on for truncation
// and link for its write.
DiskStep RecordingFileOps::on_open_file(const Open& o, DiskStep::Kind kind) const {
  DiskStep step;
  step.kind = kind;
  step.folder = o.folder;
  step.file = o.file;
  return step;
}

// The real open goes first, so a failed one leaves no trace. A descriptor is followed only if its
// file lies directly in a watched folder; later calls on other descriptors find nothing in open_
// and are just passed on.
FileResult<int> RecordingFileOps::open(const Path& path, int flags, mode_t mode) {
  auto fd = inner().open(path, flags, mode);
  if (!fd) return fd;
  const std::lock_guard hold(mutex_);
  std::size_t folder = 0;
  std::string name;
  if (!watched(path, folder, name)) return fd;
  auto& names = names_[folder];
  auto it = names.find(name);
  Open o{folder, 0, 0};
  if (it == names.end()) {
    // Made by this open (a file that appeared behind the recorder's back is not followed).
    if ((flags & O_CREAT) == 0) return fd;
    o.file = next_file_++;
    names[name] = o.file;
    DiskStep step = on_open_file(o, DiskStep::Kind::create);
    step.name = name;
    record(std::move(step));
  } else {
    o.file = it->second;
    // The step's offset is left at 0, so this resize empties the file. A new file needs no such
    // step, as its create step already starts it empty.
    if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY)
      record(on_open_file(o, DiskStep::Kind::resize));
  }
  // Assigns rather than inserts, so a descriptor number the system hands out again refers to the
  // new file, with its position back at 0.
  open_[*fd] = o;
  return fd;
}

FileResult<void> RecordingFileOps::write_all(int fd, ByteView bytes) {
  auto r = inner().write_all(fd, bytes);
  if (!r) return r;
  const std::lock_guard hold(mutex_);
  auto it = open_.find(fd);
  if (it == open_.end()) return r;
  DiskStep step = on_open_file(it->second, DiskStep::Kind::write);
  // The recorder keeps its own file position, as the call carries none. After an open, writes of
  // 10 and 5 bytes are recorded at offsets 0 and 10 and leave the position at 15. The offset must
  // be taken before the position moves on.
  step.offset = it->second.position;
  step.bytes.assign(bytes.begin(), bytes.end());
  it->second.position += bytes.size();
  record(std::move(step));
  return r;
}

// The offset comes from the caller and the tracked position stays where it was, as with POSIX
// pwrite.
FileResult<void> RecordingFileOps::pwrite_all(int fd, std::uint64_t offset, ByteView bytes) {
  auto r = inner().pwrite_all(fd, offset, bytes);
  if (!r) return r;
  const std::lock_guard hold(mutex_);
  auto it = open_.find(fd);
  if (it == open_.end()) return r;
  DiskStep step = on_open_file(it->second, DiskStep::Kind::write);
  step.offset = offset;
  step.bytes.assign(bytes.begin(), bytes.end());
  record(std::move(step));
  return r;
}

// Recorded only after the real flush succeeded; a failed one must not make pending changes durable
// in the model.
FileResult<void> RecordingFileOps::fsync(int fd) {
  auto r = inner().fsync(fd);
  if (!r) return r;
  const std::lock_guard hold(mutex_);
  if (auto it = open_.find(fd); it != open_.end())
    record(on_open_file(it->second, DiskStep::Kind::sync));
  return r;
}

// Recorded as the same step as fsync, because the model makes data and size durable together and
// tracks no other metadata.
FileResult<void> RecordingFileOps::fdatasync(int fd) {
  auto r = inner().fdatasync(fd);
  if (!r) return r;
  const std::lock_guard hold(mutex_);
  if (auto it = open_.find(fd); it != open_.end())
    record(on_open_file(it->second, DiskStep::Kind::sync));
  return r;
}

FileResult<void> RecordingFileOps::close(int fd) {
  {
    // The entry is forgotten before the real close. Once the descriptor is released, another
    // thread's open may receive the same number, and erasing afterwards would drop that new entry.
    // No step is recorded, since closing a file flushes nothing.
    const std::lock_guard hold(mutex_);
    open_.erase(fd);
  }
  return inner().close(fd);
}

// Makes the folder's entries durable, not the data of its files. A folder that is not watched
// matches nothing and records nothing.
FileResult<void> RecordingFileOps::fsync_dir(const Path& dir) {
  auto r = inner().fsync_dir(dir);
  if (!r) return r;
  const std::lock_guard hold(mutex_);
  for (std::size_t f = 0; f < folders_.size(); ++f) {
    if (folders_[f] != dir) continue;
    DiskStep step;
    step.kind = DiskStep::Kind::sync_folder;
    step.folder = f;
    record(std::move(step));
  }
  return r;
}

FileResult<void> RecordingFileOps::rename(const Path& from, const Path& to) {
  auto r = inner().rename(from, to);
  if (!r) return r;
  const std::lock_guard hold(mutex_);
  std::size_t folder = 0, to_folder = 0;
  std::string name, to_name;
  const bool a = watched(from, folder, name);
  const bool b = watched(to, to_folder, to_name);
  if (!a && !b) return r;
  // A step has room for one folder only, so a move into, out of or between watched folders cannot
  // be expressed. The exception comes after the real rename has already taken place.
  if (!a || !b || folder != to_folder)
    throw std::logic_error("a rename between folders is not modelled");
  auto& names = names_[folder];
  auto it = names.find(name);
  if (it == names.end()) return r;
  // The file keeps its number under the new name, so its pending data goes with it. A file that
  // had the target name loses that name here.
  names[to_name] = it->second;
  names.erase(name);
  DiskStep step;
  step.kind = DiskStep::Kind::rename;
  step.folder = folder;
  step.name = name;
  step.to = to_name;
  record(std::move(step));
  return r;
}

FileResult<void> RecordingFileOps::link(const Path& from, const Path& to) {
  auto r = inner().link(from, to);
  if (!r) return r;
  // The model knows no file with two names: the new name is taken as a new file holding what
  // the old one holds, flushed, as the only callers link what they flushed already. Its entry
  // waits for its folder's flush like any other.
  auto bytes = inner().read_all(to);
  const std::lock_guard hold(mutex_);
  std::size_t folder = 0;
  std::string name;
  if (!watched(to, folder, name) || !bytes) return r;
  // Only a carrier for the folder and the new number; it is not put in open_, as no descriptor
  // belongs to it.
  Open o{folder, next_file_++, 0};
  names_[folder][name] = o.file;
  DiskStep create = on_open_file(o, DiskStep::Kind::create);
  create.name = name;
  record(std::move(create));
  DiskStep write = on_open_file(o, DiskStep::Kind::write);
  write.bytes = std::move(*bytes);
  record(std::move(write));
  record(on_open_file(o, DiskStep::Kind::sync));
  return r;
}

FileResult<void> RecordingFileOps::unlink(const Path& path) {
  auto r = inner().unlink(path);
  if (!r) return r;
  const std::lock_guard hold(mutex_);
  std::size_t folder = 0;
  std::string name;
  // The erase is part of the test: it updates the tracked names and also tells whether the name
  // was known. Descriptors still open on the file stay in open_, so later writes through them are
  // recorded under its number.
  if (!watched(path, folder, name) || names_[folder].erase(name) == 0) return r;
  DiskStep step;
  step.kind = DiskStep::Kind::unlink;
  step.folder = folder;
  step.name = name;
  record(std::move(step));
  return r;
}

FileResult<void> RecordingFileOps::ftruncate(int fd, std::uint64_t size) {
  auto r = inner().ftruncate(fd, size);
  if (!r) return r;
  const std::lock_guard hold(mutex_);
  if (auto it = open_.find(fd); it != open_.end()) {
    DiskStep step = on_open_file(it->second, DiskStep::Kind::resize);
    // For a resize the offset field carries the new size. The tracked write position does not
    // move.
    step.offset = size;
    record(std::move(step));
  }
  return r;
}

FileResult<void> RecordingFileOps::fallocate(int fd, std::uint64_t offset, std::uint64_t length) {
  auto r = inner().fallocate(fd, offset, length);
  if (!r) return r;
  const std::lock_guard hold(mutex_);
  if (auto it = open_.find(fd); it != open_.end()) {
    DiskStep step = on_open_file(it->second, DiskStep::Kind::allocate);
    // An allocation is stored as the end it must reach: offset 4096 with length 8192 gives 12288.
    // The model then extends a shorter file to that size and leaves a longer one alone.
    step.offset = offset + length;
    record(std::move(step));
  }
  return r;
}

CrashModel::CrashModel(const std::vector<FolderFiles>& initial) : folders_(initial.size()) {
  // Numbered as the recorder numbers them: folder by folder, in name order.
  std::uint64_t next = 0;
  for (std::size_t f = 0; f < initial.size(); ++f) {
    for (const auto& [name, bytes] : initial[f]) {
      files_[next].durable = bytes;
      folders_[f].durable[name] = next++;
    }
  }
}

// Steps must come in recorded order from the first one on. A data step or flush for a file number
// not seen before throws from at().
void CrashModel::apply(const DiskStep& step) {
  switch (step.kind) {
    case DiskStep::Kind::create:
      // The file exists by number at once while its name waits in the folder. If the folder is
      // flushed but the file is not, the name can survive with an empty file behind it.
      files_[step.file] = File{};
      folders_.at(step.folder).pending.push_back(step);
      break;
    case DiskStep::Kind::write:
    case DiskStep::Kind::resize:
    case DiskStep::Kind::allocate:
      files_.at(step.file).pending.push_back(step);
      break;
    case DiskStep::Kind::sync: {
      File& f = files_.at(step.file);
      // The new durable content is built from the old one plus the pending changes, so it must be
      // computed before they are cleared.
      f.durable = content(step.file, Data::keep);
      f.pending.clear();
      break;
    }
    case DiskStep::Kind::sync_folder: {
      Folder& f = folders_.at(step.folder);
      // Replayed in order, as a later step may depend on an earlier one, such as a rename of a
      // file just created.
      for (const DiskStep& e : f.pending) apply_entry(f.durable, e);
      f.pending.clear();
      break;
    }
    case DiskStep::Kind::rename:
    case DiskStep::Kind::unlink:
      folders_.at(step.folder).pending.push_back(step);
      break;
  }
}

Bytes CrashModel::content(std::uint64_t file, Data how) const {
  const File& f = files_.at(file);
  Bytes out = f.durable;
  if (how == Data::drop) return out;
  // The last write is the one torn; every change before it is kept.
  std::size_t last_write = f.pending.size();
  for (std::size_t i = 0; i < f.pending.size(); ++i)
    if (f.pending[i].kind == DiskStep::Kind::write) last_write = i;
  for (std::size_t i = 0; i < f.pending.size(); ++i) {
    const bool torn = i == last_write && how != Data::keep;
    apply_data(out, f.pending[i], [&](std::size_t block) {
      if (!torn) return true;
      // Starting from an empty file, an 8192-byte write at offset 0 leaves 4096 bytes with
      // tear_head. With tear_tail it leaves 8192 bytes, the first 4096 of them zero. A resize or
      // allocation after the torn write is still applied in full.
      return how == Data::tear_head ? block == 0 : block != 0;
    });
  }
  return out;
}

// Chooses entries and data independently. Flag i of a folder says whether its pending entry i
// survives; `data` overrides the treatment of single files and `others` covers the rest. A file
// that no surviving name points to does not show up in the state.
CrashState CrashModel::build(const std::map<std::uint64_t, Data>& data, Data others,
                             const std::vector<std::vector<bool>>& entries,
                             std::string kept) const {
  CrashState state;
  state.kept = std::move(kept);
  for (std::size_t f = 0; f < folders_.size(); ++f) {
    std::map<std::string, std::uint64_t> names = folders_[f].durable;
    for (std::size_t i = 0; i < folders_[f].pending.size(); ++i)
      if (entries[f][i]) apply_entry(names, folders_[f].pending[i]);
    FolderFiles files;
    for (const auto& [name, file] : names) {
      auto it = data.find(file);
      files[name] = content(file, it == data.end() ? others : it->second);
    }
    state.folders.push_back(std::move(files));
  }
  return state;
}

// Builds a chosen set of combinations, not all possible ones, whose number would grow too fast. It
// changes nothing in the model, so it can be called after each applied step.
std::vector<CrashState> CrashModel::states() const {
  std::vector<std::vector<bool>> all_entries, no_entries;
  for (const Folder& f : folders_) {
    all_entries.emplace_back(f.pending.size(), true);
    no_entries.emplace_back(f.pending.size(), false);
  }
  std::vector<CrashState> out;
  std::set<std::array<std::uint8_t, 32>> seen;
  const auto add = [&](CrashState s) {
    // The digest leaves out the description, so of several equal states the first added stays with
    // its wording. With nothing pending, the four calls below yield a single state.
    if (seen.insert(crash_state_digest(s)).second) out.push_back(std::move(s));
  };
  add(build({}, Data::keep, all_entries, "every unflushed change kept"));
  add(build({}, Data::drop, no_entries, "every unflushed change dropped"));
  add(build({}, Data::keep, no_entries, "unflushed data kept, unflushed entries dropped"));
  add(build({}, Data::drop, all_entries, "unflushed data dropped, unflushed entries kept"));
  for (const auto& [id, file] : files_) {
    if (file.pending.empty()) continue;
    const std::string which = "file " + std::to_string(id);
    add(build({{id, Data::drop}}, Data::keep, all_entries,
              "the unflushed changes of " + which + " dropped, the rest kept"));
    const auto last = std::find_if(file.pending.rbegin(), file.pending.rend(),
                                   [](const auto& s) { return s.kind == DiskStep::Kind::write; });
    // A write that touches one block has no part to lose. The search from the back finds the same
    // write that content() tears.
    if (last == file.pending.rend() || blocks_of(*last) < 2) continue;
    for (const auto& [tear, how] : {std::pair{Data::tear_head, "only its first block"},
                                    std::pair{Data::tear_tail, "all but its first block"}}) {
      add(build({{id, tear}}, Data::keep, all_entries,
                "the last write of " + which + " torn (" + how + " kept), the rest kept"));
      // The same tear with the folder entries lost, where an older name may still lead to the torn
      // file.
      add(build(
          {{id, tear}}, Data::keep, no_entries,
          "the last write of " + which + " torn (" + how + " kept), unflushed entries dropped"));
    }
  }
  for (std::size_t f = 0; f < folders_.size(); ++f) {
    const std::size_t n = folders_[f].pending.size();
    // With no entry or one, the all-or-nothing states above already cover the choices. Above four,
    // the subsets are left out to keep the number of states small.
    if (n < 2 || n > 4) continue;
    // Leaves out the empty and the full set, both built above. Three entries give masks 1 to 6,
    // and with data kept or dropped that makes 12 candidates. The other folders keep their entries
    // in full.
    for (std::uint32_t mask = 1; mask + 1 < (1u << n); ++mask) {
      std::vector<std::vector<bool>> entries = all_entries;
      std::string which;
      for (std::size_t i = 0; i < n; ++i) {
        entries[f][i] = ((mask >> i) & 1u) != 0;
        // The text reads oldest entry first: mask 1 of three entries is written 100.
        which += entries[f][i] ? '1' : '0';
      }
      for (const Data data : {Data::keep, Data::drop})
        add(build({}, data, entries,
                  "entries " + which + " of folder " + std::to_string(f) +
                      " kept, unflushed data " + (data == Data::keep ? "kept" : "dropped")));
    }
  }
  return out;
}

// Counts and lengths go in before the contents, so a file "ab" holding "c" and a file "a" holding
// "bc" do not feed the same bytes. The map's name order makes the result independent of how the
// state was put together.
std::array<std::uint8_t, 32> crash_state_digest(const CrashState& state) {
  vl::crypto::Sha256 h;
  for (const FolderFiles& folder : state.folders) {
    Bytes head;
    put_u64le(head, folder.size());
    h.update(head);
    for (const auto& [name, bytes] : folder) {
      head.clear();
      put_u64le(head, name.size());
      put_u64le(head, bytes.size());
      h.update(head);
      h.update(as_bytes(name));
      h.update(bytes);
    }
  }
  return h.finish();
}

// Stops at the shorter of the two lists. Files already in a target folder under other names are
// not removed, so the result matches the state exactly only if the folder starts out empty.
void materialise(const CrashState& state, const std::vector<Path>& into) {
  for (std::size_t f = 0; f < state.folders.size() && f < into.size(); ++f) {
    std::filesystem::create_directories(into[f]);
    for (const auto& [name, bytes] : state.folders[f]) {
      const Path path = into[f] / name;
      // The stream is a temporary, flushed and closed at the end of this statement, before the
      // permissions are set.
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      std::filesystem::permissions(
          path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
}

}  // namespace vl::webshell
