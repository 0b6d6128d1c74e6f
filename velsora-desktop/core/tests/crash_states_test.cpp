// Every state a power loss may leave the account's files in, at every step of a scripted run
// of the real controller against the dev service: texts and an attachment each way, polls that
// journal what they take, checkpoints, the mirror and a clean exit. Each state is opened as a
// start would open it, and must hold every message acknowledged before the loss exactly once,
// or the start must say what it set aside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/real_controller.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>
#include <vl/test_support/temp_dir.hpp>
#include <vl/webshell/crash_file_ops.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::desktop::core {
namespace {

namespace fs = std::filesystem;
using vl::webshell::CrashModel;
using vl::webshell::CrashState;
using vl::webshell::DiskStep;

// Where nothing answers: a state opened here takes nothing from the relay the run used.
constexpr std::string_view kNoRelay = "http://127.0.0.1:9";

// Where each state's folder goes: in memory where the machine has it (each state writes a whole
// account).
fs::path scratch_parent() {
  return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

std::optional<vl::json::Value> parsed(const std::string& reply) {
  auto v = vl::json::parse(reply);
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool is_ok(const vl::json::Value& v) {
  const auto* ok = v.find("ok");
  return ok != nullptr && ok->as_bool() == true;
}

std::string body(std::initializer_list<std::pair<std::string, std::string>> fields) {
  vl::json::Value b = vl::json::Value::object();
  for (const auto& [k, v] : fields) b.set(k, vl::json::Value::string(v));
  return vl::json::write_sorted(b);
}

// Every file of the run holds these bytes.
std::string file_bytes() {
  std::string data(1500, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

// A file of the run that comes in pieces: the poll that takes it holds a large batch, which is
// kept by the state it makes rather than journaled first.
constexpr std::string_view kPiecesName = "pieces.bin";
std::string pieces_bytes() {
  std::string data(393'216 + 700, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + (i * 7) % 26);
  return data;
}

std::string attachment(const std::string& peer, const std::string& name,
                       const std::string& data = file_bytes()) {
  return body({{"cmd", "send_attachment"},
               {"data_b64", vl::crypto::base64_encode(vl::as_bytes(data))},
               {"mime", "text/plain"},
               {"name", name},
               {"peer", peer}});
}

// The messages of a conversation's history (text, and seq where it carries a file), or none
// when the account has no such conversation.
struct Listed {
  std::string text;
  std::optional<std::uint64_t> file_seq;
};
std::vector<Listed> history_texts(const std::string& reply) {
  std::vector<Listed> out;
  auto v = parsed(reply);
  if (!v || !is_ok(*v)) return out;
  const auto* messages = v->find("result")->find("messages");
  if (messages == nullptr || messages->as_array() == nullptr) return out;
  for (const auto& m : *messages->as_array()) {
    const auto* t = m.find("text");
    if (t == nullptr || !t->as_string()) continue;
    Listed l{*t->as_string(), std::nullopt};
    const auto* att = m.find("att");
    const auto* seq = m.find("seq");
    if (att != nullptr && !att->is_null() && seq != nullptr && seq->as_u64())
      l.file_seq = *seq->as_u64();
    out.push_back(std::move(l));
  }
  return out;
}

// Whether the file of message `seq` reads back whole, as it was sent.
bool file_reads_back(AccountHost& host, const std::string& peer, std::uint64_t seq,
                     const std::string& sent) {
  auto v = parsed(host.run_command(R"({"cmd":"history","peer":")" + peer + R"(","seq":)" +
                                   std::to_string(seq) + "}"));
  if (!v || !is_ok(*v)) return false;
  const auto* messages = v->find("result")->find("messages");
  if (messages == nullptr || messages->as_array() == nullptr || messages->as_array()->empty())
    return false;
  const auto* att = (*messages->as_array())[0].find("att");
  const auto* data = att != nullptr ? att->find("data_b64") : nullptr;
  if (data == nullptr || !data->as_string()) return false;
  auto bytes = vl::crypto::base64_decode(*data->as_string());
  return bytes && vl::as_string(*bytes) == sent;
}

// Holds a checkpoint's writer (any thread but the run's own) at its tmp until the run has answered
// one more command, so that commands run, and their records go to both journals, while each
// checkpoint is written.
class OneCommandBehind final : public vl::webshell::ForwardingFileOps {
 public:
  using ForwardingFileOps::ForwardingFileOps;
  vl::webshell::FileResult<int> open(const vl::webshell::Path& path, int flags,
                                     mode_t mode) override {
    if (path.filename() == "velsora-snapshot.tmp" && (flags & O_CREAT) != 0 &&
        std::this_thread::get_id() != run_) {
      std::unique_lock lk(m_);
      const std::size_t at = answered_;
      ++held_;
      cv_.wait(lk, [&] { return answered_ > at; });
    }
    return inner().open(path, flags, mode);
  }
  void answered() {
    std::lock_guard lk(m_);
    ++answered_;
    cv_.notify_all();
  }
  std::size_t held() {
    std::lock_guard lk(m_);
    return held_;
  }

 private:
  const std::thread::id run_ = std::this_thread::get_id();
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t answered_ = 0;
  std::size_t held_ = 0;
};

// A message the run had acknowledged once `at` steps were recorded: a send answered ok, or a
// message a finished poll handed out.
struct Acknowledged {
  std::size_t at = 0;
  std::string text;
};

struct Recording {
  std::vector<vl::webshell::FolderFiles> initial;
  std::vector<DiskStep> steps;
  std::vector<vl::webshell::StepMark> marks;
  std::vector<Acknowledged> acknowledged;
  std::set<std::string> texts;  // every message of the run, acknowledged or not
  DeviceKey key;
  std::string peer;
  std::size_t held_checkpoints = 0;  // checkpoints written while a command ran
};

// The run: account `a` is hosted on recorded files, its peer `b` is a controller in memory.
Recording scripted_run() {
  devservice::Config service_config;
  service_config.hold = std::chrono::seconds(0);
  auto started = devservice::DevService::start(service_config);
  if (!started) throw std::runtime_error(started.error());
  auto service = std::move(*started);
  const std::string base = service->base_url();
  auto port = std::make_shared<RealControllerPort>();

  vl::test_support::TempDir root("vlcrash", scratch_parent());
  const fs::path data = root.path / "data", state = root.path / "state";
  fs::create_directories(data);
  vl::webshell::RecordingFileOps files(vl::webshell::posix_file_ops(), {data, state});
  OneCommandBehind gated(files);
  Recording rec;
  rec.initial = files.initial();
  rec.key = vl::crypto::os_random().secret<32>();

  std::unique_ptr<AccountHost> host;
  const auto open = [&](const std::string& label) {
    AccountHostConfig config;
    config.snapshot_path = data / "velsora-snapshot.bin";
    config.mirror_path = state / "velsora-account.mirror";
    config.device_key = rec.key.clone();
    config.relay_url = base;
    config.port = port;
    config.files = &gated;
    // Whole snapshots come after a few changes, not a few megabytes: the run crosses several.
    config.checkpoint_floor_bytes = 48 * 1024;
    OpenedAccountHost opened = AccountHost::open(std::move(config));
    if (!opened.host)
      throw std::runtime_error("the run's account did not open: " + message(*opened.refusal));
    host = std::move(opened.host);
    files.mark(label);
  };
  open("opened");

  std::unique_ptr<Controller> b = port->new_controller(base);
  const auto b_run = [&](const std::string& command) {
    auto r = b->handle_command(command);
    auto v = r ? parsed(*r) : std::nullopt;
    if (!v || !is_ok(*v)) throw std::runtime_error("the peer's " + command + " failed");
    return std::move(*v);
  };
  const auto a_run = [&](const std::string& command, const std::string& label) {
    auto v = parsed(host->run_command(command));
    files.mark(label);
    gated.answered();
    if (!v || !is_ok(*v)) throw std::runtime_error("the account's " + label + " failed");
    return std::move(*v);
  };
  const auto a_send = [&](const std::string& command, const std::string& text) {
    rec.texts.insert(text);
    a_run(command, "send " + text);
    rec.acknowledged.push_back(Acknowledged{files.step_count(), text});
  };
  const auto b_send = [&](const std::string& command, const std::string& text) {
    rec.texts.insert(text);
    b_run(command);
  };
  const auto a_poll = [&] {
    const vl::json::Value v = a_run(R"({"cmd":"poll"})", "poll");
    for (const auto& m : *v.find("result")->find("messages")->as_array()) {
      const auto* peer = m.find("peer");
      const auto* text = m.find("text");
      if (peer == nullptr || text == nullptr || *peer->as_string() != rec.peer) continue;
      rec.acknowledged.push_back(Acknowledged{files.step_count(), *text->as_string()});
    }
  };

  const std::string a_id = *a_run(R"({"cmd":"account_id"})", "account id")
                                .find("result")
                                ->find("account_id")
                                ->as_string();
  rec.peer = vl::crypto::hex_encode(b->account_id().view());
  a_run(R"({"cmd":"publish_self"})", "publish");
  b_run(R"({"cmd":"publish_self"})");
  a_run(body({{"cmd", "add_contact"}, {"account_id", rec.peer}}), "add contact");
  b_run(body({{"cmd", "add_contact"}, {"account_id", a_id}}));

  a_send(body({{"cmd", "send"}, {"peer", rec.peer}, {"text", "a to b 0"}}), "a to b 0");
  b_run(R"({"cmd":"poll"})");
  b_send(body({{"cmd", "send"}, {"peer", a_id}, {"text", "b to a 0"}}), "b to a 0");
  a_poll();
  a_send(attachment(rec.peer, "from-a.txt"), "\xF0\x9F\x93\x8E from-a.txt");
  b_send(attachment(a_id, "from-b.txt"), "\xF0\x9F\x93\x8E from-b.txt");
  a_poll();
  b_run(R"({"cmd":"poll"})");
  b_send(attachment(a_id, std::string(kPiecesName), pieces_bytes()),
         "\xF0\x9F\x93\x8E " + std::string(kPiecesName));
  a_poll();
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    a_send(body({{"cmd", "send"}, {"peer", rec.peer}, {"text", "a to b " + n}}), "a to b " + n);
    b_send(body({{"cmd", "send"}, {"peer", a_id}, {"text", "b to a " + n}}), "b to a " + n);
    if (i % 2 == 0) {
      b_send(body({{"cmd", "send"}, {"peer", a_id}, {"text", "b to a " + n + "+"}}),
             "b to a " + n + "+");
    }
    a_poll();
    b_run(R"({"cmd":"poll"})");
    // Stopped without its exit (as a kill would) and started again: the start reads what the
    // journal holds and writes the account at once.
    if (i == 3) {
      gated.answered();
      host.reset();
      open("started again");
    }
    // Stopped again, with the mirror gone, and once more with its journal cut: each start makes
    // the mirror whole again from the snapshot and its journal.
    if (i == 4) {
      gated.answered();
      host.reset();
      if (!files.unlink(state / "velsora-account.mirror"))
        throw std::runtime_error("the mirror could not be removed");
      open("started again without the mirror");
    }
    if (i == 5) {
      gated.answered();
      host.reset();
      auto fd = files.open(state / "velsora-account.journal", O_WRONLY | O_NOFOLLOW, 0);
      if (!fd || !files.ftruncate(*fd, 0) || !files.fsync(*fd) || !files.close(*fd))
        throw std::runtime_error("the mirror's journal could not be cut");
      open("started again with the mirror's journal cut");
    }
  }
  a_run(body({{"cmd", "mute"}, {"peer", rec.peer}}), "mute");
  gated.answered();
  host->close();
  files.mark("closed");
  rec.held_checkpoints = gated.held();
  rec.steps = files.steps();
  rec.marks = files.marks();
  return rec;
}

// What a start made of one state.
struct Outcome {
  std::string refusal;  // set when the start refused
  std::vector<std::string> notices;
  std::map<std::string, int> counts;  // the run's texts in the history
};

// Opens the files in `folders` as a start would, and reads the run's conversation.
Outcome open_files(const Recording& rec, const std::vector<fs::path>& folders) {
  AccountHostConfig config;
  config.snapshot_path = folders[0] / "velsora-snapshot.bin";
  config.mirror_path = folders[1] / "velsora-account.mirror";
  config.device_key = rec.key.clone();
  config.relay_url = std::string(kNoRelay);
  config.port = std::make_shared<RealControllerPort>();
  OpenedAccountHost opened = AccountHost::open(std::move(config));
  Outcome out;
  out.notices = opened.notices;
  if (!opened.host) {
    const std::string why = opened.refusal ? message(*opened.refusal) : std::string();
    out.refusal = why.empty() ? std::string("(no reason)") : why;
    return out;
  }
  for (const Listed& l :
       history_texts(opened.host->run_command(body({{"cmd", "history"}, {"peer", rec.peer}})))) {
    if (!rec.texts.contains(l.text)) continue;
    // A file counts as there only with its body: a message that lost it is a file lost.
    const std::string sent = l.text.ends_with(kPiecesName) ? pieces_bytes() : file_bytes();
    if (l.file_seq && !file_reads_back(*opened.host, rec.peer, *l.file_seq, sent)) continue;
    ++out.counts[l.text];
  }
  return out;
}

// What a start made of one state, and what the mirror alone then held: once the start has run,
// the mirror must hold the account as the snapshot does, so that losing the snapshot next loses
// nothing.
std::pair<Outcome, Outcome> open_state(const Recording& rec, const CrashState& state) {
  vl::test_support::TempDir at("vlcrash", scratch_parent());
  const std::vector<fs::path> folders = {at.path / "data", at.path / "state"};
  vl::webshell::materialise(state, folders);
  Outcome first = open_files(rec, folders);
  Outcome mirror;
  if (first.refusal.empty()) {
    fs::remove(folders[0] / "velsora-snapshot.bin");
    mirror = open_files(rec, folders);
  }
  return {std::move(first), std::move(mirror)};
}

// A notice that says where something was kept: whatever is missing is there.
bool told(const Outcome& o) {
  return std::any_of(o.notices.begin(), o.notices.end(), [](const std::string& n) {
    return n.find("preserved at ") != std::string::npos;
  });
}

// What is wrong with a start after `n` steps; empty when nothing is.
std::string judge(const Recording& rec, std::size_t n, const Outcome& o) {
  if (!o.refusal.empty()) return "the start refused: " + o.refusal;
  std::string wrong;
  for (const auto& [text, count] : o.counts)
    if (count > 1) wrong += "\"" + text + "\" " + std::to_string(count) + " times; ";
  for (const Acknowledged& a : rec.acknowledged) {
    if (a.at > n) continue;
    auto it = o.counts.find(a.text);
    if ((it == o.counts.end() || it->second == 0) && !told(o)) wrong += "\"" + a.text + "\" lost; ";
  }
  return wrong;
}

// The command that was under way (or had just answered) after `n` steps.
std::string during(const Recording& rec, std::size_t n) {
  for (const auto& m : rec.marks)
    if (m.at >= n) return m.label;
  return "after the exit";
}

// Faults of today's store that this test finds, each as (the command under way, what is
// wrong): listed here they are expected, and the test fails once one of them no longer shows,
// so that its line goes with its fix.
const std::set<std::pair<std::string, std::string>> kKnownFaults = {};

TEST(CrashStates, EveryStateAPowerLossLeavesOpensWithEveryAcknowledgedMessage) {
  const Recording rec = scripted_run();
  // The run must reach every kind of write it is meant to cover.
  std::size_t snapshots = 0, journal_writes = 0, mirrors = 0, second_journal_writes = 0;
  std::set<std::uint64_t> journals, second_journals;
  for (const DiskStep& s : rec.steps) {
    if (s.kind == DiskStep::Kind::create && s.name.ends_with(".next-journal"))
      second_journals.insert(s.file);
    if (s.kind == DiskStep::Kind::write && second_journals.contains(s.file))
      ++second_journal_writes;
    if (s.kind == DiskStep::Kind::create && s.name == "velsora-snapshot.journal")
      journals.insert(s.file);
    if (s.kind == DiskStep::Kind::rename && s.to == "velsora-snapshot.bin") ++snapshots;
    if (s.kind == DiskStep::Kind::rename && s.to == "velsora-account.mirror") ++mirrors;
    if (s.kind == DiskStep::Kind::write && journals.contains(s.file)) ++journal_writes;
  }
  EXPECT_GE(snapshots, 3u);
  EXPECT_GE(mirrors, 3u);
  EXPECT_GT(journal_writes, snapshots);
  // Checkpoints written while commands ran, whose records went to both journals.
  EXPECT_GE(rec.held_checkpoints, 2u);
  EXPECT_GE(second_journal_writes, 2u);

  CrashModel model(rec.initial);
  std::map<std::array<std::uint8_t, 32>, std::pair<Outcome, Outcome>> opened;
  std::size_t tried = 0;
  std::set<std::pair<std::string, std::string>> found;
  std::ostringstream report;
  for (std::size_t n = 0; n <= rec.steps.size(); ++n) {
    if (n > 0) model.apply(rec.steps[n - 1]);
    for (const CrashState& state : model.states()) {
      ++tried;
      const auto digest = vl::webshell::crash_state_digest(state);
      auto it = opened.find(digest);
      if (it == opened.end()) it = opened.emplace(digest, open_state(rec, state)).first;
      std::string wrong = judge(rec, n, it->second.first);
      // Nothing set aside excuses the mirror: after a start it holds every message.
      if (wrong.empty() && it->second.first.refusal.empty()) {
        Outcome mirror = it->second.second;
        mirror.notices.clear();
        if (const std::string lost = judge(rec, n, mirror); !lost.empty())
          wrong = "with the snapshot then lost, " + lost;
      }
      if (wrong.empty()) continue;
      const std::string what = wrong.starts_with("with the snapshot then lost") ? "mirror behind"
                               : wrong.starts_with("the start refused")         ? "refused"
                               : wrong.find(" times;") != std::string::npos     ? "doubled"
                                                                                : "lost";
      if (found.insert({during(rec, n), what}).second)
        report << "after step " << n << " of " << rec.steps.size() << " (during \""
               << during(rec, n) << "\"), " << state.kept << ": " << wrong << "\n";
    }
  }
  std::size_t telling = 0;
  for (const auto& [digest, outcome] : opened) telling += outcome.first.notices.empty() ? 0 : 1;
  // A power cut damages nothing that was flushed: a start that tells of damage here alarms the
  // person for nothing.
  for (const auto& [digest, outcome] : opened)
    for (const std::string& line : outcome.first.notices)
      EXPECT_EQ(line.find("damaged"), std::string::npos) << "told after a power cut: " << line;
  std::cout << "crash states tried: " << tried << " (" << opened.size() << " distinct, " << telling
            << " told something at start) after " << rec.steps.size() << " steps: " << snapshots
            << " snapshots, " << mirrors << " mirrors, " << journal_writes << " journal writes, "
            << rec.held_checkpoints << " checkpoints written while a command ran, "
            << second_journal_writes << " writes of their second journals\n";
  bool unknown = false;
  for (const auto& f : found) {
    EXPECT_TRUE(kKnownFaults.contains(f)) << "\"" << f.first << "\": " << f.second;
    unknown = unknown || !kKnownFaults.contains(f);
  }
  if (unknown) ADD_FAILURE() << "the first state of each:\n" << report.str();
  for (const auto& k : kKnownFaults)
    EXPECT_TRUE(found.contains(k))
        << "no longer found (remove it from kKnownFaults): \"" << k.first << "\": " << k.second;
}

}  // namespace
}  // namespace velsora::desktop::core
