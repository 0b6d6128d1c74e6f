/*
 * Runs a real server as a child process and talks to it over HTTP on the loopback address. The
 * Server constructor returns once the child has printed its address and token or has closed its
 * output; commands then go through try_command, command and result, each stricter than the one
 * before. A failed start does not throw but leaves the port at 0, so a test can still read the
 * exit status and the kept standard error. The free functions build request bodies and pick
 * replies apart.
 */
#pragma once
// velsora-app-server processes for the end-to-end tests: started on a data folder against a
// relay, driven through POST /command with the token each prints, stopped by a signal.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <vl/base.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

namespace velsora::e2e {

namespace fs = std::filesystem;
using vl::json::Value;

// Removal errors are swallowed because a destructor must not throw, for instance when a test left
// the folder read-only.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vl-durable-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// One velsora-app-server process, with its standard error kept.
class Server {
 public:
  Server(const std::string& relay, const fs::path& data) : data_(data) {
    // Kept off the data folder, whose file system a test may fill or make read-only.
    static int serial = 0;
    // The process id separates test programs running at once, the serial the servers within one of
    // them.
    err_path_ = fs::temp_directory_path() / ("vl-durable-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(++serial) + ".stderr");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::close(out[0]);
      // Port 0 lets the kernel pick a free port, which is read back from the first line of output.
      std::vector<std::string> args = {VL_APP_SERVER_BIN, "--listen", "127.0.0.1:0",
                                       "--relay",         relay,      "--data",
                                       data.string(),     "--web",    VL_TEST_WEB_DIR};
      // Holds pointers into args, so args must stay unchanged until execv, which also needs the
      // closing null.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so the reads below end if the child dies instead of
    // blocking for good. This end stays open until stop, as the server would otherwise be writing
    // to a broken pipe.
    out_ = out[0];
    std::string line;
    char ch;
    while (::read(out_, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    const std::string prefix = "listening on http://127.0.0.1:";
    if (line.starts_with(prefix)) {
      port_ = std::stoi(line.substr(prefix.size()));
      // The next line is the address a person opens; its fragment holds the commands' token.
      std::string open;
      while (::read(out_, &ch, 1) == 1 && ch != '\n') open.push_back(ch);
      if (const auto at = open.find("#token="); at != std::string::npos)
        token_ = open.substr(at + 7);
    }
  }
  ~Server() {
    stop(SIGTERM);
    std::error_code ec;
    fs::remove(err_path_, ec);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits without a time limit. Signal 0 sends nothing and just waits for the server to end by
  // itself. Death by a signal is reported as a shell does, so SIGKILL gives 137. Later calls
  // return the stored status, which lets the destructor run after an explicit stop.
  int stop(int sig) {
    if (pid_ <= 0) return status_;
    if (sig != 0) ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    ::close(out_);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  int wait_exit() { return stop(0); }
  int port() const { return port_; }
  std::string stderr_text() const {
    std::ifstream f(err_path_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // The reply envelope, or nullopt when the process went away before answering.
  std::optional<Value> try_command(const std::string& body) const {
    // Nullopt also covers a status other than 200 and a body that is not JSON. A refusal sent with
    // status 200 comes back as a reply, for code_of and error_of to read.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    auto res = c.Post("/command", {{"X-Velsora-Token", token_}}, body, "application/json");
    if (!res || res->status != 200) return std::nullopt;
    auto v = vl::json::parse(res->body);
    if (!v) return std::nullopt;
    return *v;
  }
  Value command(const std::string& body) const {
    auto v = try_command(body);
    if (!v) throw std::runtime_error("no answer to " + body);
    return *v;
  }
  // Throws unless ok is true, with the full reply in the message.
  Value result(const std::string& body) const {
    Value v = command(body);
    if (v.find("ok") == nullptr || v.find("ok")->as_bool() != true)
      throw std::runtime_error("refused: " + body + " -> " + vl::json::write(v));
    return *v.find("result");
  }
  std::string id() const {
    return *result(R"({"cmd":"account_id"})").find("account_id")->as_string();
  }

 private:
  fs::path data_, err_path_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string token_;
  int status_ = -1;
};

// Built as a JSON value so that quotes and line breaks in the text are escaped.
inline std::string send_body(const std::string& peer, const std::string& text) {
  Value b = Value::object();
  b.set("cmd", Value::string("send"));
  b.set("peer", Value::string(peer));
  b.set("text", Value::string(text));
  return vl::json::write_sorted(b);
}

// An absent or non-string field gives an empty string, so a test can compare without checking
// first.
inline std::string error_of(const Value& reply) {
  const Value* e = reply.find("error");
  return e != nullptr && e->is_string() ? *e->as_string() : std::string();
}
inline std::string code_of(const Value& reply) {
  const Value* c = reply.find("code");
  return c != nullptr && c->is_string() ? *c->as_string() : std::string();
}
inline bool ok(const Value& reply) {
  return reply.find("ok") != nullptr && reply.find("ok")->as_bool() == true;
}

// Texts of a conversation's history, in order.
inline std::vector<std::string> history(const Server& s, const std::string& peer) {
  std::vector<std::string> out;
  // The peer is pasted in unescaped, so it must be a plain id. The reply is kept in a local
  // because the loop walks an array inside it.
  Value r = s.result(R"({"cmd":"history","peer":")" + peer + R"("})");
  for (const Value& m : *r.find("messages")->as_array())
    out.push_back(*m.find("text")->as_string());
  return out;
}

inline std::size_t count_of(const std::vector<std::string>& texts, const std::string& t) {
  return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), t));
}

inline std::string group_send_body(const std::string& group, const std::string& text) {
  Value b = Value::object();
  b.set("cmd", Value::string("group_send"));
  b.set("group", Value::string(group));
  b.set("text", Value::string(text));
  return vl::json::write_sorted(b);
}

inline std::string attachment_body(const std::string& peer, const std::string& name,
                                   std::size_t bytes) {
  std::string data(bytes, '\0');
  // Repeats the alphabet, so the content is predictable from the size: 28 bytes end in "zab".
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>('a' + i % 26);
  Value b = Value::object();
  b.set("cmd", Value::string("send_attachment"));
  b.set("data_b64", Value::string(vl::crypto::base64_encode(vl::as_bytes(data))));
  b.set("mime", Value::string("text/plain"));
  b.set("name", Value::string(name));
  b.set("peer", Value::string(peer));
  return vl::json::write_sorted(b);
}

}  // namespace velsora::e2e
