// The HTTP client against a loopback cpp-httplib server: redirects followed here with every hop
// resolved by the injected resolver, the redirect limit, fresh connections, headers, announced
// lengths, stopping from the handler, cut bodies, the read time-out and the failure kinds.
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace vandrelix::support;
using namespace std::chrono_literals;

class LoopbackServer {
 public:
  // Routes are registered first; start() then listens, so the server thread never sees them change.
  void start() {
    // The system picks a free port, and it is stored before the thread exists, so handlers and the
    // test read port_ without a lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopbackServer() {
    // The order matters: a handler still parked in wait_for_release() would keep the server from
    // finishing, so it is let go first. stop() then makes listen_after_bind() return, without
    // which the join would wait forever.
    release();
    server_.stop();
    // A server that was never started has no thread to join.
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  // The host is free to choose because the test resolver maps names to loopback; only the port has
  // to be the server's real one.
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Handlers that must hang wait here until the test ends.
  void wait_for_release() {
    // released_ goes from false to true once and is never reset, so a handler that gets here after
    // release() passes straight through.
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

Url parse(const std::string& text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return *url;
}

HttpClientBuilder loopback_builder(std::vector<std::string>* looked_up = nullptr) {
  HttpClientBuilder builder;
  // An upper bound so that a broken client fails the test and does not hang it.
  builder.total_timeout = 20s;
  // An empty environment keeps proxy variables set on the test machine from diverting the
  // requests.
  builder.proxy_environment = Environment{};
  builder.resolver = [looked_up](std::string_view host) -> ResolveResult {
    if (looked_up) looked_up->emplace_back(host);
    // The .invalid domain is reserved and has no real DNS entries, so a request that arrives
    // proves that this resolver was used. The flag is false for IPv4 and true for IPv6.
    if (host.ends_with(".invalid")) return std::vector<ResolvedAddress>{{false, "127.0.0.1"}};
    return std::unexpected(ResolveError{"unknown test name"});
  };
  return builder;
}

TEST(HttpClient, FollowsRedirectsResolvingEveryHop) {
  LoopbackServer s;
  // Each /hop/n redirects to /hop/n-1 until 0 answers, so /hop/n costs exactly n redirects. Odd n
  // stays on the current host with a relative target; even n moves to hop{n}.invalid.
  s.server().Get(R"(/hop/(\d+))", [&s](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
      return;
    }
    // Alternate between a relative target and an absolute one on another name.
    res.status = n % 2 ? 302 : 307;
    res.set_header("Location", n % 2 ? "/hop/" + std::to_string(n - 1)
                                     : s.url("hop" + std::to_string(n) + ".invalid", "/hop/" + std::to_string(n - 1)));
  });
  s.start();
  std::vector<std::string> looked_up;
  auto builder = loopback_builder(&looked_up);
  // Equal to the hops of the first request and one fewer than those of the second, so both sides
  // of the limit are tested.
  builder.max_redirects = 5;
  auto client = builder.build();
  ASSERT_TRUE(client);

  auto five = client->fetch(parse(s.url("start.invalid", "/hop/5")));
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->head.status, 200);
  EXPECT_EQ(five->body, "arrived");
  EXPECT_EQ(five->head.url, s.url("hop2.invalid", "/hop/0"));
  // Six requests make six look-ups: start serves 5 and 4, hop4 serves 3 and 2, hop2 serves 1 and
  // 0. The repeated names show that a relative redirect is looked up again too. This is compared
  // before the next fetch, which adds to the same list.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"start.invalid", "start.invalid", "hop4.invalid", "hop4.invalid",
                                                 "hop2.invalid", "hop2.invalid"}));

  auto six = client->fetch(parse(s.url("start.invalid", "/hop/6")));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, HttpFailureKind::TooManyRedirects);
  // The redirect responses themselves do not count as a received head; only a final response
  // would.
  EXPECT_FALSE(six.error().head_received);
}

TEST(HttpClient, RefusesRedirectsOutOfHttp) {
  LoopbackServer s;
  s.server().Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    // The target is a valid URL with a scheme other than HTTP, so the refusal must come from the
    // scheme and not from a parse error.
    res.set_header("Location", "file:///etc/passwd");
  });
  s.start();
  auto client = loopback_builder().build();
  ASSERT_TRUE(client);
  // The test resolver knows only .invalid names, so reaching the server here also needs the client
  // to use an address literal without asking the resolver.
  auto result = client->fetch(parse(s.url("127.0.0.1", "/away")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpFailureKind::BadRedirect);
}

TEST(HttpClient, SendsHeadersOnFreshConnections) {
  LoopbackServer s;
  // Handlers run on the server's threads, so the pushes are locked. The test reads the list only
  // after both fetches have returned.
  std::mutex mutex;
  std::vector<httplib::Request> seen;
  s.server().Get("/h", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen.push_back(req);
    res.set_content("ok", "text/plain");
  });
  s.start();
  auto builder = loopback_builder();
  builder.user_agent = "Vandrelix/1.0.0";
  builder.default_headers = {{"Accept", "*/*"}, {"X-Default", "d"}};
  builder.http1_only = true;
  builder.tcp_keepalive = 15s;
  auto client = builder.build();
  ASSERT_TRUE(client);
  // The request's x-default differs in case from the builder's X-Default and has to replace it.
  // The count of 1 below rules out both being sent.
  ASSERT_TRUE(client->fetch(parse(s.url("a.invalid", "/h")), {{"x-default", "mine"}, {"Range", "bytes=10-"}}));
  ASSERT_TRUE(client->fetch(parse(s.url("a.invalid", "/h"))));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].get_header_value("User-Agent"), "Vandrelix/1.0.0");
  EXPECT_EQ(seen[0].get_header_value("Accept"), "*/*");
  EXPECT_EQ(seen[0].get_header_value("X-Default"), "mine");
  EXPECT_EQ(seen[0].get_header_value_count("X-Default"), 1u);
  EXPECT_EQ(seen[0].get_header_value("Range"), "bytes=10-");
  // Host carries the name from the URL and the port, not the loopback address the name resolved
  // to.
  EXPECT_EQ(seen[0].get_header_value("Host"), "a.invalid:" + std::to_string(s.port()));
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  // The override of the first request must not stick to the client: the second one gets the
  // default again.
  EXPECT_EQ(seen[1].get_header_value("X-Default"), "d");
  // Each request came on a connection of its own.
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
}

TEST(HttpClient, HandsOverTheHeadThenTheBodyAndCanStop) {
  LoopbackServer s;
  const std::string body(200000, 'b');
  s.server().Get("/fixed", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    // The range has to agree with the size of body, since the event text below is compared with it
    // literally.
    res.set_header("Content-Range", "bytes 0-199999/200000");
    res.set_content(body, "application/octet-stream");
  });
  s.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // A chunked response carries no Content-Length, so the client can report no length and must
    // find the end of the body from the chunk framing.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("abc", 3);
      sink.write("def", 3);
      sink.done();
      return true;
    });
  });
  s.start();
  auto client = loopback_builder().build();
  ASSERT_TRUE(client);

  std::vector<std::string> events;
  std::size_t received = 0;
  // A missing length would show up as 0 in the event. The header is sent as Content-Range and
  // looked up in lower case, so the search must ignore case.
  ResponseHandler counting{[&](const ResponseHead& head) {
                             events.push_back("head " + std::to_string(head.status) + " " +
                                              std::to_string(head.content_length.value_or(0)) + " " +
                                              *find_header(head.headers, "content-range"));
                             return true;
                           },
                           [&](std::string_view chunk) {
                             received += chunk.size();
                             return true;
                           }};
  ASSERT_TRUE(client->get(parse(s.url("x.invalid", "/fixed")), {}, counting));
  // One single entry also proves that the head is handed over just once, however many chunks
  // follow.
  EXPECT_EQ(events, std::vector<std::string>{"head 206 200000 bytes 0-199999/200000"});
  EXPECT_EQ(received, body.size());

  auto chunked = client->fetch(parse(s.url("x.invalid", "/chunked")));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->head.content_length, std::nullopt);
  EXPECT_EQ(chunked->body, "abcdef");

  // Stopping at the head, and at the first chunk.
  ResponseHandler stop_at_head{[](const ResponseHead&) { return false; }, {}};
  auto at_head = client->get(parse(s.url("x.invalid", "/fixed")), {}, stop_at_head);
  ASSERT_FALSE(at_head);
  EXPECT_EQ(at_head.error().kind, HttpFailureKind::Stopped);
  // The head did arrive, even though the handler turned the rest down.
  EXPECT_TRUE(at_head.error().head_received);
  int chunks = 0;
  ResponseHandler stop_at_data{[](const ResponseHead&) { return true; },
                               [&chunks](std::string_view) { return ++chunks < 1; }};
  auto at_data = client->get(parse(s.url("x.invalid", "/fixed")), {}, stop_at_data);
  ASSERT_FALSE(at_data);
  EXPECT_EQ(at_data.error().kind, HttpFailureKind::Stopped);
  EXPECT_EQ(chunks, 1);
}

TEST(HttpClient, ACutBodyFailsAfterTheHead) {
  LoopbackServer s;
  s.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // The head announces 50000 bytes, but the provider writes 10000 at offset 0 and gives up when
    // called again at offset 10000.
    res.set_content_provider(50000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= 10000) return false;  // drops the connection
      std::string part(10000, 'c');
      sink.write(part.data(), part.size());
      return true;
    });
  });
  s.start();
  auto client = loopback_builder().build();
  ASSERT_TRUE(client);
  std::optional<std::uint64_t> announced;
  std::size_t received = 0;
  ResponseHandler handler{[&](const ResponseHead& head) {
                            announced = head.content_length;
                            return true;
                          },
                          [&](std::string_view chunk) {
                            received += chunk.size();
                            return true;
                          }};
  auto result = client->get(parse(s.url("x.invalid", "/cut")), {}, handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpFailureKind::Transfer);
  EXPECT_TRUE(result.error().head_received);
  // The handler keeps what it was given before the cut: the full announced length and the 10000
  // bytes sent. A caller can therefore tell how much is missing.
  EXPECT_EQ(announced, 50000u);
  EXPECT_EQ(received, 10000u);
}

TEST(HttpClient, ReadTimeOutWhenNoDataComes) {
  LoopbackServer s;
  // Holds back the whole response, head included, so the time-out strikes before the client has
  // seen anything.
  s.server().Get("/silent", [&s](const httplib::Request&, httplib::Response& res) {
    s.wait_for_release();
    res.set_content("late", "text/plain");
  });
  s.server().Get("/stall", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [&s](size_t offset, size_t, httplib::DataSink& sink) {
      // The first call sends 10 of the 100 announced bytes; the next one waits at offset 10.
      // Returning false after the release ends the response, so the server can shut down.
      if (offset > 0) {
        s.wait_for_release();
        return false;
      }
      sink.write("0123456789", 10);
      return true;
    });
  });
  s.start();
  auto builder = loopback_builder();
  // Far below the 20 s total limit, so the failure has to be ReadTimeout and not the overall
  // Timeout.
  builder.read_timeout = 200ms;
  auto client = builder.build();
  ASSERT_TRUE(client);
  auto result = client->fetch(parse(s.url("x.invalid", "/silent")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpFailureKind::ReadTimeout);
  EXPECT_FALSE(result.error().head_received);

  // The same wait in the middle of a body.
  std::string received;
  ResponseHandler handler{[](const ResponseHead&) { return true; },
                          [&received](std::string_view chunk) {
                            received += chunk;
                            return true;
                          }};
  auto stalled = client->get(parse(s.url("x.invalid", "/stall")), {}, handler);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, HttpFailureKind::ReadTimeout);
  EXPECT_TRUE(stalled.error().head_received);
  // Bytes that came before the stall must reach the handler and not be dropped with the failure.
  EXPECT_EQ(received, "0123456789");
}

TEST(HttpClient, NamesTheFailureKind) {
  // A port that was bound and then released: nothing listens there.
  int closed_port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // Zero-initialised, so the port is 0 and bind() picks a free one; getsockname() then reads
    // back which.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    closed_port = ntohs(address.sin_port);
    close(fd);
  }
  auto client = loopback_builder().build();
  ASSERT_TRUE(client);
  auto refused = client->fetch(parse("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpFailureKind::Connect);

  // The name does not end in .invalid, so the test resolver returns its error and no connection is
  // tried.
  auto unresolved = client->fetch(parse("http://unknown.example/"));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind, HttpFailureKind::Resolve);
}

TEST(HttpClient, ANameServerThatDoesNotAnswerIsBoundByTheTimeOuts) {
  // A look-up that hangs until the test lets it go (or 30 s pass): a request that waited for it
  // would return only after it did.
  struct SlowLookup {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    bool finished = false;
  };
  // Each case sets one limit and leaves the other unset, so neither can cover for the other.
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> connect, total;
  } cases[] = {
      {"total time-out", std::nullopt, 200ms},
      {"connect time-out", 200ms, std::nullopt},
  };
  for (const auto& c : cases) {
    // Held by shared_ptr in the resolver too, because the look-up can still be running after
    // fetch() has given up on it.
    auto lookup = std::make_shared<SlowLookup>();
    HttpClientBuilder builder;
    builder.proxy_environment = Environment{};
    builder.connect_timeout = c.connect;
    builder.total_timeout = c.total;
    builder.resolver = [lookup](std::string_view) -> ResolveResult {
      std::unique_lock lock(lookup->mutex);
      lookup->cv.wait_for(lock, 30s, [&] { return lookup->released; });
      lookup->finished = true;
      return std::vector<ResolvedAddress>{{false, "127.0.0.1"}};
    };
    auto client = builder.build();
    ASSERT_TRUE(client);
    // The port is never contacted: the look-up is still waiting when the limit of 200 ms runs out.
    auto response = client->fetch(parse("http://stalled.invalid:9/"));
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().kind, HttpFailureKind::Timeout) << c.name;
    // The look-up gives up this mutex while it waits, so it can be taken here. The lock goes
    // before the client is destroyed, so the look-up is free to finish by then.
    std::lock_guard lock(lookup->mutex);
    EXPECT_FALSE(lookup->finished) << c.name << ": the request waited for the look-up";
    lookup->released = true;
    lookup->cv.notify_all();
  }
}

TEST(HttpClient, ProxyVariablesReadAsCurlReadsThem) {
  // For http only the lower-case variable counts, since a CGI server can set HTTP_PROXY from a
  // request's Proxy header. HTTPS_PROXY is accepted in upper case.
  Environment env({{"http_proxy", "http://p1:1"}, {"HTTP_PROXY", "http://ignored:1"}, {"HTTPS_PROXY", "http://p2:2"}});
  EXPECT_EQ(proxy_for_scheme(env, "http"), "http://p1:1");
  EXPECT_EQ(proxy_for_scheme(env, "https"), "http://p2:2");
  // With HTTP_PROXY ignored, the look-up falls through to ALL_PROXY.
  Environment upper_only({{"HTTP_PROXY", "http://ignored:1"}, {"ALL_PROXY", "socks5://p3:3"}});
  EXPECT_EQ(proxy_for_scheme(upper_only, "http"), "socks5://p3:3");
  // An empty value counts as unset, for the scheme's own variable and for the fallback.
  Environment empty_values({{"https_proxy", ""}, {"all_proxy", ""}});
  EXPECT_EQ(proxy_for_scheme(empty_values, "https"), std::nullopt);
  EXPECT_EQ(proxy_for_scheme(Environment{}, "http"), std::nullopt);
}

TEST(HttpClient, ARequestGoesThroughTheConfiguredProxy) {
  // The "proxy" is a plain server that answers whatever absolute URL it is asked for.
  LoopbackServer proxy;
  std::string target_seen;
  // A client talking to a proxy puts the absolute URL in the request line, so the route has to
  // match any path and the test checks req.target.
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target_seen = req.target;
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  auto builder = loopback_builder();
  // Replaces the empty environment from loopback_builder(), so this proxy is the only one set.
  builder.proxy_environment = Environment({{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}});
  auto client = builder.build();
  ASSERT_TRUE(client);
  // The name is unknown to the resolver: through a proxy that does not matter.
  auto response = client->fetch(parse("http://unknown.example/file"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "via proxy");
  EXPECT_EQ(target_seen, "http://unknown.example/file");
}

TEST(HostLookup, LiteralsAreRecognised) {
  EXPECT_EQ(ip_literal("127.0.0.1"), (ResolvedAddress{false, "127.0.0.1"}));
  // Brackets, as IPv6 hosts have in URLs, are removed, and the next case shows hex letters turned
  // to lower case.
  EXPECT_EQ(ip_literal("[::1]"), (ResolvedAddress{true, "::1"}));
  EXPECT_EQ(ip_literal("2001:DB8::1"), (ResolvedAddress{true, "2001:db8::1"}));
  EXPECT_EQ(ip_literal("localhost"), std::nullopt);
  EXPECT_EQ(ip_literal("127.1"), std::nullopt);
  auto local = system_host_lookup("127.0.0.1");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->front(), (ResolvedAddress{false, "127.0.0.1"}));
}

}  // namespace
