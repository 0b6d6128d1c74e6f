// The request log of the fixture: every request as it arrived, with its status and answer once
// decided, so that tests can tell exactly what the client sent ("three requests", "no request",
// the exact header set). It is bounded in entries and bytes, so a long run keeps its memory.

#include <algorithm>
#include <cstdint>

#include "service_impl.hpp"

namespace velsora::devservice {
namespace {

// What the request log may hold of bodies and answers, beyond its count of entries.
constexpr std::size_t kMaxLogBytes = 32u * 1024 * 1024;

// The sequence number of the request this thread is answering, in the log's numbering.
thread_local std::size_t t_log_index = 0;

std::size_t entry_bytes(const LoggedRequest& e) { return e.body.size() + e.answer.size(); }

}  // namespace

LoggedRequest* DevService::Impl::log_entry(std::size_t n) {
  if (n < log_first || n - log_first >= log.size()) return nullptr;
  return &log[n - log_first];
}

void DevService::Impl::trim_log() {
  while (!log.empty() && (log.size() > config.request_log || log_bytes > kMaxLogBytes)) {
    log_bytes -= entry_bytes(log.front());
    log.pop_front();
    ++log_first;
  }
}

void DevService::Impl::set_answer(std::size_t n, const std::string& text) {
  LoggedRequest* e = log_entry(n);
  if (e == nullptr) return;
  log_bytes = log_bytes - e->answer.size() + text.size();
  e->answer = text;
  trim_log();
}

void DevService::Impl::log_arrival(const httplib::Request& req) {
  if (config.request_log > 0) {
    LoggedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      entry.headers.emplace_back(k, v);
    }
    // By the names as lower() has them, compared in place: a copy of each name for each
    // comparison cost more than the rest of the entry.
    auto fold = [](char c) {
      return static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    };
    std::stable_sort(entry.headers.begin(), entry.headers.end(), [&](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                          b.first.end(),
                                          [&](char x, char y) { return fold(x) < fold(y); });
    });
    entry.body = req.body;
    std::lock_guard lock(log_mu);
    t_log_index = log_first + log.size();
    log_bytes += entry_bytes(entry);
    log.push_back(std::move(entry));
    trim_log();
  } else {
    t_log_index = SIZE_MAX;
  }
}

void DevService::Impl::logged(const httplib::Request&, const httplib::Response& res) {
  std::lock_guard lock(log_mu);
  if (LoggedRequest* e = log_entry(t_log_index)) {
    e->status = res.status;
    // Streamed answers (a poll's envelope) were logged when they were built.
    if (!res.body.empty() || e->answer.empty()) set_answer(t_log_index, res.body);
  }
}

void DevService::Impl::logged_answer(const std::string& text) {
  std::lock_guard lock(log_mu);
  set_answer(t_log_index, text);
}

std::vector<LoggedRequest> DevService::requests() const {
  std::lock_guard lock(impl_->log_mu);
  return {impl_->log.begin(), impl_->log.end()};
}
void DevService::clear_requests() {
  std::lock_guard lock(impl_->log_mu);
  impl_->log_first += impl_->log.size();
  impl_->log.clear();
  impl_->log_bytes = 0;
}
std::size_t DevService::count(std::string_view method, std::string_view path_prefix) const {
  std::lock_guard lock(impl_->log_mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const LoggedRequest& r) {
        return r.method == method && std::string_view(r.path).starts_with(path_prefix);
      }));
}

}  // namespace velsora::devservice
