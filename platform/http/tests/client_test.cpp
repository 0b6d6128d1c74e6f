#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vl/http/client.hpp>

namespace {

using namespace std::chrono_literals;

// A real HTTP server on a free loopback port, run on its own thread for one test.
template <class Server>
class Running {
 public:
  explicit Running(Server& s) : server_(s) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Running() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Server& server_;
  int port_ = 0;
  std::thread thread_;
};

std::string base(int port, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

vl::http::Request get(std::string url) {
  vl::http::Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, GetAndPostCarryHeadersAndBody) {
  httplib::Server srv;
  srv.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true}", "application/json");
  });
  srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.get_header_value("content-type") + "|" + req.body, "text/plain");
  });
  Running run(srv);

  auto r = vl::http::perform(get(base(run.port()) + "/hello"));
  ASSERT_TRUE(r.has_value()) << r.error().what;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_FALSE(r->body_error);

  vl::http::Request post = get(base(run.port()) + "/echo");
  post.method = "POST";
  post.headers = {{"content-type", "application/json"}};
  post.body = std::string(100000, 'x');
  r = vl::http::perform(post);
  ASSERT_TRUE(r.has_value()) << r.error().what;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "application/json|" + post.body);
}

TEST(HttpClient, ErrorStatusesAreAnswersWithTheirBody) {
  httplib::Server srv;
  srv.Post("/x", [](const httplib::Request&, httplib::Response& res) {
    res.status = 409;
    res.set_content("{\"reason\":\"item_already_pending\"}", "application/json");
  });
  Running run(srv);
  vl::http::Request post = get(base(run.port()) + "/x");
  post.method = "POST";
  auto r = vl::http::perform(post);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "{\"reason\":\"item_already_pending\"}");
}

TEST(HttpClient, RedirectsWithinTheOriginKeepMethodAndBody) {
  httplib::Server srv;
  srv.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("end", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1), 302);
    }
  });
  srv.Post("/post-redirect", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/post-target", 302);
  });
  srv.Post("/post-target", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("POST " + req.body, "text/plain");
  });
  Running run(srv);

  auto four = vl::http::perform(get(base(run.port()) + "/hop/4"));
  ASSERT_TRUE(four.has_value()) << four.error().what;
  EXPECT_EQ(four->body, "end");

  auto five = vl::http::perform(get(base(run.port()) + "/hop/5"));
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().what, "too many redirects");

  vl::http::Request post = get(base(run.port()) + "/post-redirect");
  post.method = "POST";
  post.body = "payload";
  auto kept = vl::http::perform(post);
  ASSERT_TRUE(kept.has_value()) << kept.error().what;
  EXPECT_EQ(kept->body, "POST payload");
}

TEST(HttpClient, RedirectsToAnotherOriginAreRefused) {
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("elsewhere", "text/plain");
  });
  Running run_other(other);
  httplib::Server srv;
  const std::string elsewhere = base(run_other.port()) + "/";
  srv.Get("/port", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere, 302);
  });
  srv.Get("/host", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(run_other.port()) + "/", 302);
  });
  srv.Get("/remote", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://192.0.2.1/", 302);
  });
  Running run(srv);
  for (const char* path : {"/port", "/host", "/remote"}) {
    auto r = vl::http::perform(get(base(run.port()) + path));
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_NE(r.error().what.find("redirect"), std::string::npos) << r.error().what;
  }
}

TEST(HttpClient, BodiesAreCappedWhileTheyStream) {
  httplib::Server srv;
  srv.Get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "text/plain");
  });
  Running run(srv);
  auto at = get(base(run.port()) + "/size/4096");
  at.max_body = 4096;
  auto r = vl::http::perform(at);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->body_error);
  EXPECT_EQ(r->body.size(), 4096u);

  auto over = get(base(run.port()) + "/size/4097");
  over.max_body = 4096;
  r = vl::http::perform(over);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(*r->body_error, "response body exceeds 4096 bytes");
}

TEST(HttpClient, StalledAnswersFail) {
  httplib::Server srv;
  std::atomic<bool> release{false};
  auto hold = [&] {
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(50ms);
  };
  srv.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    hold();
    res.set_content("late", "text/plain");
  });
  srv.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("x", 1);
        return true;
      }
      hold();
      sink.done();
      return true;
    });
  });
  Running run(srv);

  auto silent = get(base(run.port()) + "/silent");
  silent.stall_timeout = 1s;
  auto r = vl::http::perform(silent);
  EXPECT_FALSE(r.has_value());

  auto trickle = get(base(run.port()) + "/trickle");
  trickle.stall_timeout = 1s;
  r = vl::http::perform(trickle);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body_error);

  auto limited = get(base(run.port()) + "/silent");
  limited.overall_timeout = 500ms;
  r = vl::http::perform(limited);
  EXPECT_FALSE(r.has_value());
  release = true;
}

// A server that keeps sending a byte now and then never trips the stall time-out; only the
// overall deadline ends the exchange, and a client's cap applies to every request it makes.
TEST(HttpClient, ATricklingServerIsCutOffByTheDeadline) {
  httplib::Server srv;
  std::atomic<bool> release{false};
  srv.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(400, "text/plain", [&](size_t, size_t, httplib::DataSink& sink) {
      if (release) return false;
      std::this_thread::sleep_for(100ms);
      return sink.write("x", 1);
    });
  });
  Running run(srv);
  vl::http::ClientOptions capped;
  capped.deadline = 1s;
  auto r = vl::http::perform(get(base(run.port()) + "/trickle"), capped);
  EXPECT_TRUE(!r.has_value() || r->body_error.has_value());

  auto own = get(base(run.port()) + "/trickle");
  own.overall_timeout = 500ms;
  r = vl::http::perform(own, capped);
  EXPECT_TRUE(!r.has_value() || r->body_error.has_value());
  release = true;
}

TEST(HttpClient, RefusedUrlsNeverLeaveTheMachine) {
  const char* refused[] = {
      "http://192.0.2.1/relay",  // plain http off loopback
      "ftp://127.0.0.1/x",
      "file:///etc/passwd",
      "not a url",
  };
  for (const char* url : refused) {
    auto r = vl::http::perform(get(url));
    EXPECT_FALSE(r.has_value()) << url;
  }
}

TEST(HttpClient, ConnectionRefusedIsAFailure) {
  // Bind and close a socket to get a port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  auto r = vl::http::perform(get(base(port) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().what.empty());
}

TEST(HttpClient, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"localhost", true},   {"LOCALHOST", true}, {"127.0.0.1", true},
               {"127.255.3.4", true}, {"::1", true},       {"[::1]", true},
               {"128.0.0.1", false},  {"10.0.0.1", false}, {"localhost.example", false},
               {"::2", false},        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(vl::http::is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(HttpClient, BuiltinRootsArePem) {
  const auto roots = vl::http::builtin_roots_pem();
  EXPECT_NE(roots.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

// TLS against a certificate of our own: refused under the built-in roots, accepted when the
// client is given that certificate as its root.
TEST(HttpClient, TlsIsVerified) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vl-http-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
      "/CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(cert);
  std::stringstream pem;
  pem << in.rdbuf();

  httplib::SSLServer srv(cert.c_str(), key.c_str());
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  Running run(srv);
  const std::string url = base(run.port(), "https") + "/";

  auto untrusted = vl::http::perform(get(url));
  EXPECT_FALSE(untrusted.has_value());

  vl::http::ClientOptions opts;
  opts.roots_pem = pem.str();
  auto trusted = vl::http::perform(get(url), opts);
  ASSERT_TRUE(trusted.has_value()) << trusted.error().what;
  EXPECT_EQ(trusted->body, "secure");

  auto wrong_name =
      vl::http::perform(get("https://127.0.0.2:" + std::to_string(run.port()) + "/"), opts);
  EXPECT_FALSE(wrong_name.has_value());
  fs::remove_all(dir);
}

}  // namespace

// Requests that share a connection cache arrive on one connection (the server sees one client
// port); without one each has its own. A server that closes its end costs the next request a
// new connection, not a failure, and each origin keeps to its own connections.
TEST(HttpClient, AConnectionCacheCarriesRequestsOnOneConnection) {
  httplib::Server srv;
  srv.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  srv.Post("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port) + "|" + req.body, "text/plain");
  });
  srv.Get("/close", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Connection", "close");
    res.set_content("bye", "text/plain");
  });
  httplib::Server other;
  other.Get("/port", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("other", "text/plain");
  });
  Running run(srv);
  Running run_other(other);

  vl::http::ClientOptions shared;
  shared.connections = std::make_shared<vl::http::ConnectionCache>();
  auto body = [](std::expected<vl::http::Response, vl::http::Failure> r) {
    EXPECT_TRUE(r.has_value()) << r.error().what;
    return r ? r->body : std::string();
  };
  const std::string first = body(vl::http::perform(get(base(run.port()) + "/port"), shared));
  vl::http::Request post = get(base(run.port()) + "/port");
  post.method = "POST";
  post.body = "x";
  EXPECT_EQ(body(vl::http::perform(post, shared)), first + "|x");
  EXPECT_EQ(body(vl::http::perform(get(base(run_other.port()) + "/port"), shared)), "other");
  EXPECT_EQ(body(vl::http::perform(get(base(run.port()) + "/port"), shared)), first);

  EXPECT_EQ(body(vl::http::perform(get(base(run.port()) + "/close"), shared)), "bye");
  const std::string after_close = body(vl::http::perform(get(base(run.port()) + "/port"), shared));
  EXPECT_FALSE(after_close.empty());
  EXPECT_NE(after_close, first);

  const std::string alone = body(vl::http::perform(get(base(run.port()) + "/port")));
  EXPECT_NE(body(vl::http::perform(get(base(run.port()) + "/port"))), alone);
}
