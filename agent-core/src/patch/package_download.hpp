// Fetching one update package: from each update-server base in turn (a path target, signed anew for
// every attempt) or from one absolute URL; up to four attempts per URL with growing pauses, an
// interrupted body resumed with a range request, IPv6 preferred for the last two attempts, a size
// limit checked before the body and before every write. Every chunk goes to a PackageSink (memory
// for runtime patches, a buffered file for full installers) and every step to a progress callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "patch/update_server.hpp"
#include "support/clock.hpp"
#include "support/http_client.hpp"
#include "support/url.hpp"

namespace vandrelix::patch {

namespace fs = std::filesystem;

// The callers' limits: a runtime patch into memory, a full installer into a file.
inline constexpr std::uint64_t patch_package_limit = 67'108'864;
inline constexpr std::uint64_t full_package_limit = 1'073'741'824;

using SinkResult = std::expected<void, std::error_code>;

class PackageSink {
 public:
  virtual ~PackageSink() = default;
  // The bytes held now.
  virtual std::uint64_t len() const = 0;
  // Forgets every byte held: the next write starts the package again from byte 0.
  virtual SinkResult reset() = 0;
  virtual SinkResult write(std::span<const std::uint8_t> bytes) = 0;
};

class MemoryPackageSink final : public PackageSink {
 public:
  std::uint64_t len() const override { return bytes_.size(); }
  SinkResult reset() override;
  SinkResult write(std::span<const std::uint8_t> bytes) override;

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Writes through a buffer of file_sink_buffer_size bytes to a POSIX descriptor, so a failure
// keeps its errno (ENOSPC stays "disk full").
class FilePackageSink final : public PackageSink {
 public:
  static constexpr std::size_t file_sink_buffer_size = 262'144;

  // Takes over an open, writable descriptor of the output file, created or truncated by the caller.
  explicit FilePackageSink(int fd);
  // Creates or truncates the file (links not followed) and opens it for writing.
  static std::expected<FilePackageSink, std::error_code> create(const fs::path& path);

  FilePackageSink(FilePackageSink&& other) noexcept;
  FilePackageSink& operator=(FilePackageSink&&) = delete;
  // Writes the buffer out, dropping any error, and closes the file. A caller that needs to know
  // calls flush() and sync() first.
  ~FilePackageSink() override;

  std::uint64_t len() const override { return written_; }
  SinkResult reset() override;
  SinkResult write(std::span<const std::uint8_t> bytes) override;

  // Writes the buffer out to the file.
  SinkResult flush();
  // Writes the buffer out and the file to the device.
  SinkResult sync();

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
};

// (received bytes, expected size of the whole package when the answer announces an exact length).
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct DownloadOutcome {
  enum class Kind {
    Completed,   // the sink holds the whole package
    Failed,      // every URL was given up
    TooLarge,    // no URL succeeded and at least one answer would have passed the limit
    SinkFailed,  // the sink's write or reset failed; the download stopped at once
  };
  Kind kind = Kind::Failed;
  std::error_code sink_error;  // SinkFailed only
  friend bool operator==(const DownloadOutcome&, const DownloadOutcome&) = default;
};

// What one request tells the loop to do next.
struct RequestOutcome {
  enum class Kind {
    Completed,   // the package is whole
    Retry,       // the same URL again, keeping the bytes held
    Restart,     // the same URL again from byte 0
    GiveUp,      // this URL no more
    TooLarge,    // this URL no more: the package passes the limit
    SinkFailed,  // stop everything
  };
  Kind kind = Kind::GiveUp;
  std::error_code sink_error;  // SinkFailed only
  friend bool operator==(const RequestOutcome&, const RequestOutcome&) = default;
};

// What the download needs from outside; the defaults are the program's own.
struct PackageDownloadSetup {
  ScrambledText signing_secret = builtin_text(BuiltinText::UpdateSigningSecret);
  support::Timings::PackageDownload timings;
  std::function<void(std::chrono::milliseconds)> pause;  // empty: the thread sleeps
};

// `target` is a candidate's target: an absolute http(s) URL fetched as it is, or a path fetched from
// each of `bases` in turn. `resolver` is the one the client was built with; its ipv6_first flag is
// set here. The progress callback may be empty.
DownloadOutcome download_update_package(const support::HttpClient& client, const UpdateHostResolver& resolver,
                                        std::string_view target, const std::vector<std::string>& bases,
                                        PackageSink& sink, const DownloadProgress& progress, std::uint64_t limit,
                                        const PackageDownloadSetup& setup = {});

// One GET with its body, resumed from the sink's length when it holds bytes.
RequestOutcome send_package_request(const support::HttpClient& client, const support::Url& url, PackageSink& sink,
                                    const DownloadProgress& progress, std::uint64_t limit);

// The first byte's offset of a Content-Range value ("bytes 1000-1999/5000" gives 1000).
std::optional<std::uint64_t> parse_content_range_start(std::string_view value);

}  // namespace vandrelix::patch
