/*
 * Runs the package download against scripted HTTP servers and checks what reaches the sink, the
 * requests, the pauses, the log lines and the progress calls. A download tries its base URLs in
 * turn; a broken body is resumed from the length the sink holds, after a growing pause, and later
 * attempts prefer IPv6. A sink failure ends everything, while a refused or too large answer moves
 * on to the next base. The remaining tests cover the file sink's buffering, the Content-Range
 * parser and the default pauses.
 */
#include "patch/package_download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "builtin_text_fixture.hpp"
#include "scripted_package_server.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelix::patch;
using vandrelix::support::ResolvedAddress;
using vandrelix::testing::ScriptedAnswer;
using vandrelix::testing::ScriptedPackageServer;
using vandrelix::testing::SeenRequest;
using Kind = DownloadOutcome::Kind;
using std::chrono::milliseconds;

// Used by both sides: the server checks signatures with it and the download signs with it.
const std::string signing_secret = "S3cr3t-signing-key-of-32-chars!!";
constexpr const char* package_path = "/download/runtime/p-1.0.1.zip";

// The i / 251 term shifts the pattern, which would otherwise repeat every 256 bytes: byte 0 is 0,
// byte 256 is (7936 + 1) % 256 = 1. A piece that is stored 256 bytes off therefore shows in a
// comparison.
std::string package_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The head still announces the full length, so the early close reads as an interrupted body and
// not as a short package.
ScriptedAnswer cut_after(std::string body, std::size_t bytes) {
  ScriptedAnswer answer = ScriptedAnswer::whole(std::move(body));
  answer.close_after = bytes;
  return answer;
}

// Answers a Range request with the requested part of the body.
ScriptedAnswer range_answer(std::string body) {
  ScriptedAnswer answer = ScriptedAnswer::whole(std::move(body));
  answer.honour_range = true;
  return answer;
}

// The first number is what the sink holds at the interruption, the second counts the retries
// within one base and starts at 1.
std::string interrupted(std::uint64_t bytes, int retry) {
  return "[Vandrelix] patch download interrupted after " + std::to_string(bytes) + " bytes, retry " +
         std::to_string(retry);
}
const std::string ipv6_line = "[Vandrelix] patch download trying IPv6 first";

struct ProgressCall {
  std::uint64_t received;
  // Empty when the answer announces no length.
  std::optional<std::uint64_t> total;
  friend bool operator==(const ProgressCall&, const ProgressCall&) = default;
};

// One client per test, whose host names all resolve to the loopback addresses of the servers.
class PackageDownload : public ::testing::Test {
 protected:
  void SetUp() override { build_client(std::nullopt); }

  void build_client(std::optional<milliseconds> read_timeout) {
    // The default builder is used with timeouts and proxy settings replaced, so the other client
    // options are those of a real update.
    auto builder = update_http_client_builder(resolver_);
    builder.total_timeout = std::chrono::seconds(60);
    builder.read_timeout = read_timeout;
    // An empty environment keeps proxy variables of the machine from diverting the requests.
    builder.proxy_environment = vandrelix::support::Environment{};
    auto client = builder.build();
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  // A server whose package route checks the signature, on ::1 too when the machine has it.
  static std::unique_ptr<ScriptedPackageServer> signed_server() {
    return std::make_unique<ScriptedPackageServer>(signing_secret, true);
  }
  static std::string base_of(const ScriptedPackageServer& server) {
    // The .invalid ending is reserved and has no real address, so a request arrives only when the
    // client uses the resolver given to it.
    return "http://packages.invalid:" + std::to_string(server.port());
  }

  DownloadOutcome download(std::string_view target, const std::vector<std::string>& bases, PackageSink& sink,
                           std::uint64_t limit = patch_package_limit) {
    PackageDownloadSetup setup;
    setup.signing_secret = secret_.text();
    // Pauses are recorded and not slept, so tests with many retries end quickly and can compare
    // the exact waits.
    setup.pause = [this](milliseconds wait) { pauses_.push_back(wait); };
    return download_update_package(*client_, resolver_, target, bases, sink, progress_, limit, setup);
  }

  test_support::ScrambledFixture secret_ = test_support::scramble_with_build_script(signing_secret, 195);
  // Declared before the client that is built from it, so it is destroyed after the client. Each
  // name gives an IPv4 and an IPv6 address, which makes the order in which they are tried visible
  // at the server.
  UpdateHostResolver resolver_{[](std::string_view) -> vandrelix::support::ResolveResult {
    return std::vector<ResolvedAddress>{{false, "127.0.0.1"}, {true, "::1"}};
  }};
  std::optional<vandrelix::support::HttpClient> client_;
  std::vector<milliseconds> pauses_;
  std::vector<ProgressCall> calls_;
  DownloadProgress progress_ = [this](std::uint64_t received, std::optional<std::uint64_t> total) {
    calls_.push_back({received, total});
  };
  // Collects the log lines of the whole test; the tests compare them in full, so an unexpected
  // extra line fails too.
  vandrelix::support::DiagnosticCapture capture_;
};

TEST_F(PackageDownload, ABrokenConnectionIsTriedFourTimesPerBase) {
  auto first = signed_server();
  auto second = signed_server();
  first->set_fallback(ScriptedAnswer::broken_connection());
  second->set_fallback(ScriptedAnswer::broken_connection());
  MemoryPackageSink sink;

  EXPECT_EQ(download(package_path, {base_of(*first), base_of(*second)}, sink), (DownloadOutcome{Kind::Failed, {}}));

  // Four attempts make three retries. The IPv6 line stands between the second and third
  // interruption because the switch happens just before the third attempt.
  const std::vector<std::string> per_base = {interrupted(0, 1), interrupted(0, 2), ipv6_line, interrupted(0, 3)};
  std::vector<std::string> expected_lines = per_base;
  expected_lines.insert(expected_lines.end(), per_base.begin(), per_base.end());
  EXPECT_EQ(capture_.lines(), expected_lines);
  // Three waits per base: there is none after the fourth attempt and none before moving on to the
  // next base, where the series starts again at 400.
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds(400), milliseconds(800), milliseconds(1600),
                                                milliseconds(400), milliseconds(800), milliseconds(1600)}));
  for (const auto* server : {first.get(), second.get()}) {
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].signature_ok);
      EXPECT_EQ(seen[i].path, package_path);
      EXPECT_FALSE(seen[i].header("Range"));
      // IPv4 first for two attempts, then IPv6 first; each base starts again with IPv4.
      if (server->listens_ipv6()) {
        // Checked only where the server could listen on ::1; elsewhere the later attempts fall
        // back to IPv4.
        EXPECT_EQ(seen[i].ipv6, i >= 2) << i;
      }
    }
  }
  // No answer head ever arrived, and progress is first reported after a head.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PackageDownload, ACutBodyIsResumedWithARangeRequest) {
  auto server = signed_server();
  const std::string body = package_bytes(50'000);
  // 10'000 of the 50'000 bytes arrive before the connection closes, so the next request has to ask
  // from offset 10'000.
  server->push(cut_after(body, 10'000));
  server->push(range_answer(body));
  MemoryPackageSink sink;

  EXPECT_EQ(download(package_path, {base_of(*server)}, sink), (DownloadOutcome{Kind::Completed, {}}));
  EXPECT_EQ(text_of(sink.bytes()), body);

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].header("Range"));
  EXPECT_EQ(seen[1].header("Range"), "bytes=10000-");
  for (const auto& request : seen) {
    // The held length is an offset into the raw package. A compressed or altered transfer would
    // count different bytes, and the resumed part would not fit.
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    EXPECT_EQ(request.header("Cache-Control"), "no-transform");
    EXPECT_EQ(request.header("User-Agent"), "Vandrelix/1.0.0");
    EXPECT_TRUE(request.signature_ok);
  }
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{interrupted(10'000, 1)});
  EXPECT_EQ(pauses_, std::vector<milliseconds>{milliseconds(400)});

  // After each head (start, total), then one call per chunk with the running count: the count
  // stands still only where the second answer's head repeats the bytes held.
  ASSERT_GE(calls_.size(), 4u);
  EXPECT_EQ(calls_.front(), (ProgressCall{0, 50'000}));
  EXPECT_EQ(calls_.back(), (ProgressCall{50'000, 50'000}));
  std::vector<std::uint64_t> repeated;
  for (std::size_t i = 1; i < calls_.size(); ++i) {
    // The total stays that of the whole package, also after the resumed answer, whose own body has
    // just 40'000 bytes.
    EXPECT_EQ(calls_[i].total, 50'000u);
    EXPECT_GE(calls_[i].received, calls_[i - 1].received);
    if (calls_[i].received == calls_[i - 1].received) repeated.push_back(calls_[i].received);
  }
  // The single repeat is the second head reporting the 10'000 bytes already held.
  EXPECT_EQ(repeated, std::vector<std::uint64_t>{10'000});
}

TEST_F(PackageDownload, AnswersToTheRangeRequest) {
  const std::string body = package_bytes(50'000);
  // Builds a 206 answer whose Content-Range and body can disagree on purpose.
  auto partial = [](std::string content_range, std::string part) {
    ScriptedAnswer answer = ScriptedAnswer::whole(std::move(part), 206);
    answer.content_range = std::move(content_range);
    return answer;
  };
  struct Case {
    std::string name;
    ScriptedAnswer second;
    std::vector<std::string> lines;
    bool third_from_zero;  // a third request, without Range
  };
  // A full 200 answer replaces the part already held. A 206 is appended when its start equals the
  // held length or cannot be read; a readable wrong start or a 416 empties the sink and begins
  // again. In those two cases the second log line says 0 bytes, yet the retry number goes on to 2,
  // so the third attempt is already the one with IPv6 first.
  const Case cases[] = {
      {"the range ignored: the whole package again with 200", ScriptedAnswer::whole(body), {interrupted(10'000, 1)},
       false},
      {"206 at the held length", partial("bytes 10000-49999/50000", body.substr(10'000)), {interrupted(10'000, 1)},
       false},
      {"a start that does not parse is taken", partial("bytes */50000", body.substr(10'000)),
       {interrupted(10'000, 1)}, false},
      {"a value with other characters is not read", partial("bytes 0-49999/50000\x7f", body.substr(10'000)),
       {interrupted(10'000, 1)}, false},
      {"206 from a wrong start restarts", partial("bytes 0-49999/50000", body),
       {interrupted(10'000, 1), interrupted(0, 2), ipv6_line}, true},
      {"416 restarts", ScriptedAnswer::whole("", 416), {interrupted(10'000, 1), interrupted(0, 2), ipv6_line}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for this case alone, so that lines of earlier cases are not compared again.
    vandrelix::support::DiagnosticCapture capture;
    auto server = signed_server();
    server->push(cut_after(body, 10'000));
    server->push(c.second);
    // Needed only by the cases that restart; in the others the download ends before it is asked
    // for.
    server->push(ScriptedAnswer::whole(body));
    MemoryPackageSink sink;
    EXPECT_EQ(download(package_path, {base_of(*server)}, sink), (DownloadOutcome{Kind::Completed, {}}));
    EXPECT_EQ(text_of(sink.bytes()), body);
    EXPECT_EQ(capture.lines(), c.lines);
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), c.third_from_zero ? 3u : 2u);
    EXPECT_EQ(seen[1].header("Range"), "bytes=10000-");
    if (c.third_from_zero) {
      // After a restart nothing is held, so the request must be a plain one for the whole package.
      EXPECT_FALSE(seen[2].header("Range"));
    }
  }
}

TEST_F(PackageDownload, StatusesThatAreRetriedRestartedOrGivenUp) {
  const std::string body = package_bytes(3'000);
  struct Case {
    int status;
    std::size_t requests;  // until the package came, or the URL was given up
    Kind kind;
  };
  // Timeouts, too many requests and server errors are retried, and so is 416 even though no range
  // was asked for. Other client errors give the URL up at once, and a 302 is not followed but
  // counts as a failure.
  const Case cases[] = {
      {408, 2, Kind::Completed}, {429, 2, Kind::Completed}, {500, 2, Kind::Completed}, {503, 2, Kind::Completed},
      {599, 2, Kind::Completed}, {416, 2, Kind::Completed}, {404, 1, Kind::Failed},    {403, 1, Kind::Failed},
      {410, 1, Kind::Failed},    {302, 1, Kind::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    pauses_.clear();
    auto server = signed_server();
    server->push(ScriptedAnswer::whole("error page", c.status));
    // Waits behind the error answer: the cases given up after one request must fail although a
    // good answer was ready.
    server->push(ScriptedAnswer::whole(body));
    MemoryPackageSink sink;
    EXPECT_EQ(download(package_path, {base_of(*server)}, sink).kind, c.kind);
    EXPECT_EQ(server->requests().size(), c.requests);
    // One pause lies between two requests and none follows the last, so a status that gives up has
    // no pause at all.
    EXPECT_EQ(pauses_.size(), c.requests - 1);
    if (c.kind == Kind::Completed) {
      EXPECT_EQ(text_of(sink.bytes()), body);
    }
  }
}

TEST_F(PackageDownload, TheLimitBeforeTheBodyAndBeforeEveryWrite) {
  const std::string body = package_bytes(patch_package_limit);
  auto server = signed_server();
  // One byte more than the limit, and the announced length already says so.
  ScriptedAnswer one_more = ScriptedAnswer::whole(body + "x");
  one_more.close_after = 0;  // had the body been read, the answer would have been cut: a retry
  server->push(one_more);
  server->push(ScriptedAnswer::whole(body));
  MemoryPackageSink sink;

  EXPECT_EQ(download(package_path, {base_of(*server)}, sink), (DownloadOutcome{Kind::TooLarge, {}}));
  // The refusal comes from the head alone: nothing was written, no progress was reported and no
  // retry was made.
  EXPECT_EQ(sink.len(), 0u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_TRUE(capture_.lines().empty());

  // Exactly the limit is allowed.
  EXPECT_EQ(download(package_path, {base_of(*server)}, sink), (DownloadOutcome{Kind::Completed, {}}));
  EXPECT_EQ(sink.len(), patch_package_limit);
  // Wrapped in EXPECT_TRUE, so a mismatch does not print two whole packages.
  EXPECT_TRUE(sink.bytes() == std::vector<std::uint8_t>(body.begin(), body.end()));
}

TEST_F(PackageDownload, ABodyWithoutLengthThatGrowsPastTheLimit) {
  auto server = signed_server();
  ScriptedAnswer unannounced = ScriptedAnswer::whole(package_bytes(50'000));
  // Without a length the head cannot reveal the size, so the limit has to be enforced while the
  // body arrives.
  unannounced.announce_length = false;
  server->push(unannounced);
  MemoryPackageSink sink;

  EXPECT_EQ(download(package_path, {base_of(*server)}, sink, 20'000), (DownloadOutcome{Kind::TooLarge, {}}));
  // What was written before the crossing chunk stays until the next URL resets the sink.
  EXPECT_GT(sink.len(), 0u);
  // How the body is split into chunks is not fixed, so the held size is checked as a range. The
  // crossing chunk is not written in part, and what is held must be an exact prefix of the
  // package.
  EXPECT_LE(sink.len(), 20'000u);
  EXPECT_EQ(text_of(sink.bytes()), package_bytes(50'000).substr(0, sink.len()));
  // A package over the limit is not retried, because the same URL would give the same size again.
  EXPECT_EQ(server->requests().size(), 1u);
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.front(), (ProgressCall{0, std::nullopt}));
  for (const auto& call : calls_) EXPECT_FALSE(call.total);
}

TEST_F(PackageDownload, AChunkedBodyWithTrailersAndNoLength) {
  ScriptedPackageServer server;  // absolute URLs are fetched unsigned
  ScriptedAnswer chunked;
  chunked.announce_length = false;
  // The body below is therefore already in chunked form: each size stands before its data, 5 for
  // "hello" and 6 for " world", then a zero chunk and one trailer line. None of the framing may
  // reach the sink.
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  chunked.body = "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n";
  server.push(chunked);
  MemoryPackageSink sink;

  std::string target = server.base_url() + "/any/place/p.zip?token=7";
  // An absolute target is fetched as it stands and the bases are not used; the query must be kept
  // too.
  EXPECT_EQ(download(target, {"http://not-asked.invalid"}, sink), (DownloadOutcome{Kind::Completed, {}}));
  EXPECT_EQ(text_of(sink.bytes()), "hello world");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/any/place/p.zip?token=7");
  for (const auto& call : calls_) EXPECT_FALSE(call.total);
}

TEST_F(PackageDownload, BasesInTurn) {
  auto missing = signed_server();  // answers 404
  auto big = signed_server();
  big->set_fallback(ScriptedAnswer::whole(package_bytes(2'000)));
  auto good = signed_server();
  good->set_fallback(ScriptedAnswer::whole(package_bytes(1'000)));

  MemoryPackageSink sink;
  // With a limit of 1'500, the text that is no URL is skipped, the 404 and the 2'000 bytes are
  // passed over, and the 1'000 bytes are taken from the last base. The sink must then hold nothing
  // of the earlier answers.
  EXPECT_EQ(download(package_path, {"not a url", base_of(*missing), base_of(*big), base_of(*good)}, sink, 1'500),
            (DownloadOutcome{Kind::Completed, {}}));
  EXPECT_EQ(text_of(sink.bytes()), package_bytes(1'000));
  EXPECT_EQ(missing->requests().size(), 1u);
  EXPECT_EQ(big->requests().size(), 1u);

  // A base that was too large is remembered when no later one succeeds.
  EXPECT_EQ(download(package_path, {base_of(*big), base_of(*missing)}, sink, 1'500),
            (DownloadOutcome{Kind::TooLarge, {}}));
  // Failed is the result when no base was too large, and also, below, when there is no base at
  // all.
  EXPECT_EQ(download(package_path, {base_of(*missing)}, sink, 1'500), (DownloadOutcome{Kind::Failed, {}}));
  EXPECT_EQ(download(package_path, {}, sink), (DownloadOutcome{Kind::Failed, {}}));
  // Moving on to the next base is not an interruption and writes no line.
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(PackageDownload, AnInvalidAbsoluteTargetFailsWithoutARequest) {
  auto server = signed_server();
  MemoryPackageSink sink;
  // A blank in the host, an unclosed IPv6 bracket and a missing host. Each looks absolute by its
  // scheme, so the target must fail and not be taken as a path on the given base.
  for (const char* target : {"https://exa mple.com/p.zip", "http://[::1/p.zip", "http://"}) {
    EXPECT_EQ(download(target, {base_of(*server)}, sink), (DownloadOutcome{Kind::Failed, {}})) << target;
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(PackageDownload, AStallInsideTheBodyIsRetriedAfterTheReadTimeOut) {
  // Replaces the client from SetUp, which has no read timeout set.
  build_client(milliseconds(300));
  auto server = signed_server();
  const std::string body = package_bytes(5'000);
  ScriptedAnswer stalling = cut_after(body, 1'000);
  // Far longer than the 300 ms read timeout, so it is the client that gives up first, and the
  // retry resumes from the 1'000 bytes held.
  stalling.stall = std::chrono::seconds(30);
  server->push(stalling);
  server->push(range_answer(body));
  MemoryPackageSink sink;

  EXPECT_EQ(download(package_path, {base_of(*server)}, sink), (DownloadOutcome{Kind::Completed, {}}));
  EXPECT_EQ(text_of(sink.bytes()), body);
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{interrupted(1'000, 1)});
}

// Fails its writes or resets with ENOSPC after a number of successful writes.
class FailingSink final : public PackageSink {
 public:
  explicit FailingSink(int good_writes, bool fail_reset = false) : good_writes_(good_writes), fail_reset_(fail_reset) {}
  std::uint64_t len() const override { return held_; }
  SinkResult reset() override {
    // Leaves the held count alone, as a reset that failed has removed nothing.
    if (fail_reset_) return std::unexpected(vandrelix::support::errno_code(EROFS));
    held_ = 0;
    return {};
  }
  SinkResult write(std::span<const std::uint8_t> bytes) override {
    // The count is tested before it goes down: with 0 the first write fails, with 1 the first
    // succeeds and the second fails.
    if (good_writes_-- <= 0) return std::unexpected(vandrelix::support::errno_code(ENOSPC));
    held_ += bytes.size();
    return {};
  }

 private:
  int good_writes_;
  bool fail_reset_;
  std::uint64_t held_ = 0;
};

TEST_F(PackageDownload, ASinkFailureStopsEverythingAtOnce) {
  auto first = signed_server();
  first->set_fallback(ScriptedAnswer::whole(package_bytes(10'000)));
  auto second = signed_server();

  FailingSink full_disk(0);
  // The error code comes back unchanged in the outcome. Another attempt or another base could not
  // help a full disk, so neither is tried.
  EXPECT_EQ(download(package_path, {base_of(*first), base_of(*second)}, full_disk),
            (DownloadOutcome{Kind::SinkFailed, vandrelix::support::errno_code(ENOSPC)}));
  EXPECT_EQ(first->requests().size(), 1u);
  EXPECT_TRUE(second->requests().empty());

  FailingSink read_only(100, true);
  EXPECT_EQ(download(package_path, {base_of(*first)}, read_only),
            (DownloadOutcome{Kind::SinkFailed, vandrelix::support::errno_code(EROFS)}));
  // Still the one request from before: the sink is reset ahead of the first request, so a failing
  // reset means that no server is asked.
  EXPECT_EQ(first->requests().size(), 1u);
}

TEST(PackageSinks, TheFileSinkBuffersResetsAndWritesOutWhenDropped) {
  // The process id keeps test runs that share the temporary folder apart.
  fs::path dir = fs::path(::testing::TempDir()) / ("file_sink_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / "Vandrelix-1.2.0-win32-x64.exe.partial";
  // Reads the file itself through a stream of its own, so it shows what has left the sink's buffer
  // and not what the sink counts.
  auto read = [&file] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The span points into the given text. A temporary lives until the end of the full expression,
  // which covers a write call but would not cover a stored span.
  auto bytes = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // Ten bytes larger than the buffer, so it cannot be held back there.
  const std::string big = package_bytes(FilePackageSink::file_sink_buffer_size + 10);
  {
    auto sink = FilePackageSink::create(file);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(bytes("abc")));
    // The length includes bytes that are still buffered; the download relies on it as the offset
    // for resuming.
    EXPECT_EQ(sink->len(), 3u);
    EXPECT_EQ(read(), "");  // still in the buffer
    ASSERT_TRUE(sink->write(bytes(big)));
    EXPECT_EQ(sink->len(), 3u + big.size());
    EXPECT_EQ(read(), "abc" + big);  // the buffer went out first, then the big write directly

    ASSERT_TRUE(sink->write(bytes("xyz")));
    // Must drop the buffered "xyz" as well as empty the file, or the old bytes would appear in
    // front of the next package.
    ASSERT_TRUE(sink->reset());
    EXPECT_EQ(sink->len(), 0u);
    EXPECT_EQ(read(), "");
    ASSERT_TRUE(sink->write(bytes("new")));
    ASSERT_TRUE(sink->flush());
    // Writing starts at the beginning of the file again; with the old position kept, there would
    // be a gap of zero bytes before "new".
    EXPECT_EQ(read(), "new");
    ASSERT_TRUE(sink->write(bytes("-tail")));
    ASSERT_TRUE(sink->sync());
    // Left in the buffer on purpose: the end of this scope destroys the sink, which has to write
    // it out.
    ASSERT_TRUE(sink->write(bytes("!")));
  }
  EXPECT_EQ(read(), "new-tail!");

  // A link in the file's place is not followed.
  fs::path link = dir / "link.partial";
  fs::create_symlink(file, link);
  auto refused = FilePackageSink::create(link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), vandrelix::support::errno_code(ELOOP));
  // The link's target keeps its content, so it was not emptied through the link before the
  // refusal.
  EXPECT_EQ(read(), "new-tail!");

  // The errno of the device survives: /dev/full fails every write with ENOSPC.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FilePackageSink full(fd);
  // Succeeds because one byte stays in the buffer; the device's error first appears at the flush.
  ASSERT_TRUE(full.write(bytes("x")));
  EXPECT_EQ(full.flush(), std::unexpected(vandrelix::support::errno_code(ENOSPC)));
  // After the failed flush a reset also reports ENOSPC and does not pretend that the sink is
  // usable again.
  EXPECT_EQ(full.reset(), std::unexpected(vandrelix::support::errno_code(ENOSPC)));
  fs::remove_all(dir);
}

TEST(PackageDownloadParts, ContentRangeStart) {
  // The start is the number after "bytes" and a blank, up to a dash or a slash; outer blanks and
  // one plus sign are accepted, and the rest of the value is not checked. 18446744073709551615
  // still fits, one more does not and gives nullopt instead of wrapping. "bytes -5/10" has no
  // number before the dash. The unit is case-sensitive.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"bytes 1000-1999/5000", 1000},
      {"  bytes 0-1/2 ", 0},
      {"bytes  12 -20/30", 12},
      {"bytes 12", 12},
      {"bytes 7/10", 7},
      {"bytes +7-9/10", 7},
      {"bytes 18446744073709551615-", 18446744073709551615ull},
      {"bytes */50000", std::nullopt},
      {"bytes 18446744073709551616-1/2", std::nullopt},
      {"bytes +-1/2", std::nullopt},
      {"bytes -5/10", std::nullopt},
      {"bytes 1a-2/3", std::nullopt},
      {"bytes1-2/3", std::nullopt},
      {"Bytes 1-2/3", std::nullopt},
      {"items 1-2/3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, start] : cases) EXPECT_EQ(parse_content_range_start(value), start) << value;
}

TEST(PackageDownloadParts, RetryPauseDefaults) {
  vandrelix::support::Timings::PackageDownload t;
  // Three pauses allow four attempts per base. The tests above compare against the same 400, 800
  // and 1600 ms, so a changed default has to be changed there too.
  EXPECT_EQ(t.retry_pauses, (std::array<milliseconds, 3>{milliseconds(400), milliseconds(800), milliseconds(1600)}));
}

}  // namespace
