#pragma once
// What the two loopback servers (the web-mode backend and the dev service) need so that a
// careless or hostile local client cannot stall or swell them: a worker per connection that
// grows with demand (slow or idle connections never hold up the others), short idle and read
// bounds, and a request body that is counted while it streams, whatever its framing (a declared
// length, chunks, or a compressed body, which is counted as it is decoded).

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velsora::loopback {

// Makes a server's listening socket its own: the library's default lets any later socket that
// asks share the port (SO_REUSEPORT), so a second server started on a taken port would start
// without a word and take a share of the first one's connections. SO_REUSEADDR alone still lets
// a restarted server take its port back from connections that are closing.
inline void listen_alone(httplib::Server& server) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

// Why a bind failed, from the errno it left: a taken port is said so in plain words.
inline std::string bind_failure(int err) {
  if (err == EADDRINUSE) return "the port is already in use";
  if (err == 0) return "the address cannot be bound";
  return std::strerror(err);
}

// Runs each accepted connection on a worker of its own: idle workers are reused, new ones are
// started up to max_workers, and those idle for idle_retire go again (down to min_workers).
// Past max_workers connections wait for a free worker, as with a fixed pool.
class ElasticTaskQueue final : public httplib::TaskQueue {
 public:
  ElasticTaskQueue(std::size_t min_workers, std::size_t max_workers,
                   std::chrono::seconds idle_retire = std::chrono::seconds(30))
      : min_(min_workers), max_(max_workers < 1 ? 1 : max_workers), retire_(idle_retire) {}
  ~ElasticTaskQueue() override { shutdown(); }
  ElasticTaskQueue(const ElasticTaskQueue&) = delete;
  ElasticTaskQueue& operator=(const ElasticTaskQueue&) = delete;

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    reap();
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && live() < max_) {
      std::thread t([this] { work(); });
      workers_.emplace(t.get_id(), std::move(t));
    }
    ready_.notify_one();
  }

  // Runs what is queued, then joins every worker.
  void shutdown() override {
    std::map<std::thread::id, std::thread> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    std::unique_lock lock(mu_);
    all.swap(workers_);
    exited_.clear();
    lock.unlock();
    for (auto& [id, t] : all)
      if (t.joinable()) t.join();
  }

  [[nodiscard]] std::size_t workers() const {
    std::lock_guard lock(mu_);
    return live();
  }

 private:
  std::size_t live() const { return workers_.size() - exited_.size(); }

  // Under mu_. A worker names itself in exited_ as its last step under the lock, so it no longer
  // touches the queue when it is joined here.
  void reap() {
    for (const auto& id : exited_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      if (it->second.joinable()) it->second.join();
      workers_.erase(it);
    }
    exited_.clear();
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool woke =
          ready_.wait_for(lock, retire_, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!jobs_.empty()) {
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (stopping_) return;  // shutdown() joins it
      if (!woke && live() > min_) break;
    }
    exited_.push_back(std::this_thread::get_id());
  }

  const std::size_t min_, max_;
  const std::chrono::seconds retire_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> exited_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

struct Limits {
  std::size_t max_body = 8u * 1024 * 1024;
  std::size_t min_workers = 4;
  std::size_t max_workers = 256;
  // Before and between requests on one connection, and for each read or write while a request
  // or an answer travels: a stalled client lets go of its worker soon.
  std::chrono::seconds keep_alive{5};
  // Requests one kept-alive connection may carry before the server closes it. The library's
  // own default is five: a client that takes a run of envelopes (one request each) would then
  // open a fresh connection, and wait for a fresh worker, every fifth request.
  std::size_t keep_alive_requests = 100000;
  std::chrono::seconds read_timeout{5};
  std::chrono::seconds write_timeout{10};
};

inline void apply(httplib::Server& server, const Limits& limits) {
  server.new_task_queue = [limits] {
    return new ElasticTaskQueue(limits.min_workers, limits.max_workers);
  };
  server.set_payload_max_length(limits.max_body);
  server.set_keep_alive_timeout(static_cast<time_t>(limits.keep_alive.count()));
  server.set_keep_alive_max_count(limits.keep_alive_requests);
  server.set_read_timeout(limits.read_timeout);
  server.set_write_timeout(limits.write_timeout);
  // An answer goes out in pieces (its head, then its body): without this, the second piece of
  // an answer on a kept-alive connection waits out the client's delayed acknowledgement (40 ms).
  server.set_tcp_nodelay(true);
}

enum class Body { read, too_large, broken };

// Reads the body through the server's content reader, at most max bytes of it once decoded:
// a declared length past the limit is refused before anything is read, and otherwise the
// reading stops at the first byte past it, so a body of any size or framing costs no more
// than max.
inline Body read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                      std::size_t max, std::string& out) {
  if (req.get_header_value_count("Content-Length") > 1) return Body::broken;
  if (req.has_header("Content-Length")) {
    const std::string declared = req.get_header_value("Content-Length");
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    if (ec == std::errc::result_out_of_range) return Body::too_large;
    if (ec != std::errc{} || end != declared.data() + declared.size()) return Body::broken;
    if (n > max) return Body::too_large;
  }
  bool over = false;
  const bool whole = reader([&](const char* data, std::size_t size) {
    if (size > max - out.size()) {
      over = true;
      return false;
    }
    out.append(data, size);
    return true;
  });
  if (over) return Body::too_large;
  return whole ? Body::read : Body::broken;
}

// True for the methods whose body the server would read before routing; only these three
// methods are answered at all.
inline bool is_served_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "POST";
}

}  // namespace velsora::loopback
