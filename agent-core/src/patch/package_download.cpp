/*
 * Downloads one package through three nested layers. The outer loop picks the URL or base, the
 * middle one runs the attempts at it, and the inner one sends a single GET and turns its answer
 * into an outcome. The sink is the state they share: its length is the resume offset, the number
 * checked against the limit and the progress figure, so it has to match the bytes really accepted.
 * Each new URL therefore begins with an empty sink, while retries of the same URL keep what it
 * holds. The sinks at the end store the bytes in memory or in a file.
 */
#include "patch/package_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include <fmt/format.h>

#include "patch/version_summary.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"

namespace vandrelix::patch {

namespace {

constexpr int attempts_per_url = 4;

// Clamps at the largest value instead of wrapping, so a huge announced length still compares as
// above the limit. A wrapped sum could come out small and pass the check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

RequestOutcome outcome(RequestOutcome::Kind kind) { return {kind, {}}; }
RequestOutcome sink_failure(std::error_code error) { return {RequestOutcome::Kind::SinkFailed, error}; }

enum class UrlResult { Completed, GaveUp, TooLarge, SinkFailed };
struct UrlOutcome {
  UrlResult result;
  std::error_code sink_error;
};

// Up to four attempts at one URL. `url_for_attempt` gives each attempt's URL (a path target is
// signed anew every time), or none when it cannot be made.
template <class UrlForAttempt>
UrlOutcome fetch_from_url(const support::HttpClient& client, const UpdateHostResolver& resolver,
                          UrlForAttempt&& url_for_attempt, PackageSink& sink, const DownloadProgress& progress,
                          std::uint64_t limit, const PackageDownloadSetup& setup) {
  // The flag lives in the resolver and outlasts this call, so it is put back here in case the
  // previous base's later attempts switched it on.
  resolver.set_ipv6_first(false);
  // Bytes fetched from another base are not continued here; without this reset the first request
  // would ask for a range starting at the old length.
  if (auto reset = sink.reset(); !reset) return {UrlResult::SinkFailed, reset.error()};
  for (int i = 0; i < attempts_per_url; ++i) {
    // Attempts count from 0, so this is the third of four; the fourth keeps the setting.
    if (i == 2) {
      resolver.set_ipv6_first(true);
      support::diagnostic("[Vandrelix] patch download trying IPv6 first");
    }
    std::optional<support::Url> url = url_for_attempt();
    // A URL that cannot be made ends the attempts at this base without a pause, and the caller
    // moves on to its next base.
    if (!url) return {UrlResult::GaveUp, {}};

    RequestOutcome request = send_package_request(client, *url, sink, progress, limit);
    switch (request.kind) {
      case RequestOutcome::Kind::Completed:
        return {UrlResult::Completed, {}};
      case RequestOutcome::Kind::GiveUp:
        return {UrlResult::GaveUp, {}};
      case RequestOutcome::Kind::TooLarge:
        return {UrlResult::TooLarge, {}};
      case RequestOutcome::Kind::SinkFailed:
        return {UrlResult::SinkFailed, request.sink_error};
      case RequestOutcome::Kind::Restart:
        // The bytes held no longer fit what the server offers. With the sink emptied, the next
        // attempt sends no Range header.
        if (auto reset = sink.reset(); !reset) return {UrlResult::SinkFailed, reset.error()};
        break;
      case RequestOutcome::Kind::Retry:
        break;
    }
    // There is nothing to wait for after the last attempt. It also keeps the index below at 0 to
    // 2, so three pauses are used for four attempts.
    if (i == attempts_per_url - 1) break;
    support::diagnostic(
        fmt::format("[Vandrelix] patch download interrupted after {} bytes, retry {}", sink.len(), i + 1));
    auto wait = setup.timings.retry_pauses[static_cast<std::size_t>(i)];
    if (setup.pause) {
      setup.pause(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  return {UrlResult::GaveUp, {}};
}

DownloadOutcome download_outcome(DownloadOutcome::Kind kind, std::error_code error = {}) { return {kind, error}; }

}  // namespace

// A sink failure ends the download at once, since another server cannot cure a full disk. An
// oversized answer is only remembered, because a later base may still deliver a package that fits.
// With two bases, TooLarge then GaveUp gives TooLarge, while TooLarge then Completed gives
// Completed.
DownloadOutcome download_update_package(const support::HttpClient& client, const UpdateHostResolver& resolver,
                                        std::string_view target, const std::vector<std::string>& bases,
                                        PackageSink& sink, const DownloadProgress& progress, std::uint64_t limit,
                                        const PackageDownloadSetup& setup) {
  using Kind = DownloadOutcome::Kind;
  // An absolute URL is neither signed nor combined with a base, so `bases` and the signing secret
  // play no part in this branch.
  if (is_http_url(target)) {
    auto url = support::Url::parse(target);
    if (!url) return download_outcome(Kind::Failed);
    auto fetched = fetch_from_url(
        client, resolver, [&url]() -> std::optional<support::Url> { return *url; }, sink, progress, limit, setup);
    switch (fetched.result) {
      case UrlResult::Completed:
        return download_outcome(Kind::Completed);
      case UrlResult::GaveUp:
        return download_outcome(Kind::Failed);
      case UrlResult::TooLarge:
        return download_outcome(Kind::TooLarge);
      case UrlResult::SinkFailed:
        return download_outcome(Kind::SinkFailed, fetched.sink_error);
    }
    return download_outcome(Kind::Failed);
  }

  bool too_large = false;
  for (const std::string& base : bases) {
    // Called once per attempt, so the time that goes into the signature is read after the pause
    // and not when the download began.
    auto signed_url = [&]() -> std::optional<support::Url> {
      auto url = signed_update_url(base, target, setup.signing_secret, std::chrono::system_clock::now());
      if (!url) return std::nullopt;
      return std::move(*url);
    };
    auto fetched = fetch_from_url(client, resolver, signed_url, sink, progress, limit, setup);
    switch (fetched.result) {
      case UrlResult::Completed:
        return download_outcome(Kind::Completed);
      case UrlResult::SinkFailed:
        return download_outcome(Kind::SinkFailed, fetched.sink_error);
      case UrlResult::TooLarge:
        too_large = true;
        break;
      case UrlResult::GaveUp:
        break;
    }
  }
  return download_outcome(too_large ? Kind::TooLarge : Kind::Failed);
}

namespace {

// Returns nothing for a 2xx status, which means the body may be read. Timeouts, rate limiting and
// server errors are worth another try with the held bytes kept. A 416 means the requested range
// does not fit the server's file, so the download restarts from byte 0. Anything else, such as 404
// or a redirect that reaches this point, ends this URL.
std::optional<RequestOutcome> classify_failure_status(int status) {
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return outcome(RequestOutcome::Kind::Retry);
  if (status == 416) return outcome(RequestOutcome::Kind::Restart);
  if (status < 200 || status > 299) return outcome(RequestOutcome::Kind::GiveUp);
  return std::nullopt;
}

// Only a value that is all visible ASCII or tab is read at all.
bool is_visible_header_text(std::string_view value) {
  for (char c : value) {
    // Plain char may be signed, so bytes from 0x80 up would otherwise turn negative; as unsigned
    // values they fail the check against 126.
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  return true;
}

// Calling an empty std::function throws, so the optional callback is tested here.
void report(const DownloadProgress& progress, std::uint64_t received, std::optional<std::uint64_t> total) {
  if (progress) progress(received, total);
}

}  // namespace

RequestOutcome send_package_request(const support::HttpClient& client, const support::Url& url, PackageSink& sink,
                                    const DownloadProgress& progress, std::uint64_t limit) {
  // Asks for the stored bytes unchanged: lengths, range offsets and the limit are all counted in
  // package bytes, and a compressed body would not match them.
  support::HttpHeaders headers{{"Accept-Encoding", "identity"}, {"Cache-Control", "no-transform"}};
  // With 1000 bytes held this asks for "bytes=1000-", the 1001st byte onwards.
  if (sink.len() > 0) headers.push_back({"Range", fmt::format("bytes={}-", sink.len())});

  // Set when the handler ends the exchange itself; it then decides the outcome.
  std::optional<RequestOutcome> decided;
  // The sink's length when this body begins, so that a resumed body can be measured separately
  // from what was held before.
  std::uint64_t start = 0;
  std::optional<std::uint64_t> length;
  std::optional<std::uint64_t> total;

  support::ResponseHandler handler{
      [&](const support::ResponseHead& head) {
        if ((decided = classify_failure_status(head.status))) return false;
        if (head.status == 200 && sink.len() > 0) {
          // The server ignored the range and sends the package from its start.
          if (auto reset = sink.reset(); !reset) {
            decided = sink_failure(reset.error());
            return false;
          }
        }
        if (head.status == 206) {
          const std::string* range = support::find_header(head.headers, "Content-Range");
          if (range && is_visible_header_text(*range)) {
            // The part must begin exactly where the sink ends, or the joined package would have a
            // gap or a repeated stretch. With 1000 bytes held, a part starting at 0 or 1200 causes
            // a restart.
            auto range_start = parse_content_range_start(*range);
            if (range_start && *range_start != sink.len()) {
              decided = outcome(RequestOutcome::Kind::Restart);
              return false;
            }
          }
        }
        length = head.content_length;
        // The announced length covers this body alone, so the held bytes are added. With
        // 60,000,000 held and 8,000,000 announced, the sum of 68,000,000 passes the patch limit of
        // 67,108,864 before any of the body is stored.
        if (length && saturating_add(sink.len(), *length) > limit) {
          decided = outcome(RequestOutcome::Kind::TooLarge);
          return false;
        }
        // Read after the possible reset above, so a full answer to a range request counts from 0.
        start = sink.len();
        if (length) total = saturating_add(start, *length);
        report(progress, start, total);
        return true;
      },
      [&](std::string_view chunk) {
        // Still needed after the check on the head, because an answer may announce no length at
        // all. The chunk that would pass the limit is not written.
        if (saturating_add(sink.len(), chunk.size()) > limit) {
          decided = outcome(RequestOutcome::Kind::TooLarge);
          return false;
        }
        auto written = sink.write({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
        if (!written) {
          decided = sink_failure(written.error());
          return false;
        }
        report(progress, sink.len(), total);
        return true;
      }};

  auto exchange = client.get(url, headers, handler);
  // The handler's own verdict comes first; otherwise stopping the exchange on purpose could be
  // read below as a broken connection and retried.
  if (decided) return *decided;
  if (!exchange) {
    // No answer at all: nothing held means nothing to resume.
    if (!exchange.error().head_received) {
      return outcome(sink.len() == 0 ? RequestOutcome::Kind::Restart : RequestOutcome::Kind::Retry);
    }
    return outcome(RequestOutcome::Kind::Retry);
  }
  // A body can end early without an error. Resuming at 1000 with 4000 announced and the sink at
  // 4500, only 3500 arrived, so the rest is requested again. Without an announced length, a clean
  // end counts as whole.
  if (length && sink.len() - start < *length) return outcome(RequestOutcome::Kind::Retry);
  return outcome(RequestOutcome::Kind::Completed);
}

std::optional<std::uint64_t> parse_content_range_start(std::string_view value) {
  value = support::trim_white_space(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  value = support::trim_white_space(value.substr(0, value.find_first_of("-/")));
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the number cannot wrap. For 1844674407370955161 a next digit of
    // 5 gives exactly the largest 64-bit value and passes, while 6 is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// ---- Sinks ----

SinkResult MemoryPackageSink::reset() {
  bytes_.clear();
  return {};
}

SinkResult MemoryPackageSink::write(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

namespace {

// Writes all of it, or fails with the errno; `done` counts what reached the file.
SinkResult write_all(int fd, std::span<const std::uint8_t> bytes, std::size_t& done) {
  done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(support::last_errno());
    }
    if (n == 0) return std::unexpected(support::errno_code(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

FilePackageSink::FilePackageSink(int fd) : fd_(fd) { buffer_.reserve(file_sink_buffer_size); }

std::expected<FilePackageSink, std::error_code> FilePackageSink::create(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(support::last_errno());
  return FilePackageSink(fd);
}

// The moved-from sink is left with descriptor -1, which its destructor checks, so the file is
// closed once and the buffer is not written twice.
FilePackageSink::FilePackageSink(FilePackageSink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), written_(other.written_) {}

FilePackageSink::~FilePackageSink() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
}

SinkResult FilePackageSink::write(std::span<const std::uint8_t> bytes) {
  // Flushing first keeps the file in order: a chunk of buffer size or more always overflows a
  // buffer that holds anything, so the direct write below starts from an empty one. With 200,000
  // bytes buffered, a chunk of 100,000 triggers a flush and is then buffered itself.
  if (buffer_.size() + bytes.size() > file_sink_buffer_size) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (bytes.size() >= file_sink_buffer_size) {
    // Too big to batch: straight to the file.
    std::size_t done = 0;
    if (auto direct = write_all(fd_, bytes, done); !direct) return direct;
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  // Counts buffered bytes as held, so len() can run ahead of the file's size until the next flush.
  written_ += bytes.size();
  return {};
}

SinkResult FilePackageSink::flush() {
  std::size_t done = 0;
  auto result = write_all(fd_, buffer_, done);
  // What did reach the file is not written twice.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  return result;
}

SinkResult FilePackageSink::sync() {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::fsync(fd_) != 0) return std::unexpected(support::last_errno());
  return {};
}

SinkResult FilePackageSink::reset() {
  // Empties the buffer too; bytes left in it would otherwise land at the front of the new package.
  if (auto flushed = flush(); !flushed) return flushed;
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(support::last_errno());
  // Truncating does not move the file offset. Without the seek, the next write would land at the
  // old position and leave a run of zeros before it.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(support::last_errno());
  written_ = 0;
  return {};
}

}  // namespace vandrelix::patch
