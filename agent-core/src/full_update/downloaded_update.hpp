// The record of a verified full installer package waiting to be installed, and the slot of the
// desktop state that holds it for the rest of the run. A download that succeeds replaces the
// record; an install only copies it out, so a failed install can be retried without a download.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace vandrelix::full_update {

namespace fs = std::filesystem;

struct DownloadedFullUpdate {
  fs::path path;             // the verified package in the update folder
  std::string version;       // the offered version text
  std::string platform_key;  // win32-x64
  std::string signature;     // as the version summary gave it (valid: 128 hexadecimal digits)

  friend bool operator==(const DownloadedFullUpdate&, const DownloadedFullUpdate&) = default;
};

// Empty at start. The lock is held only for the copy or the replacement.
class DownloadedUpdateSlot {
 public:
  void replace(DownloadedFullUpdate record);
  std::optional<DownloadedFullUpdate> copy() const;

 private:
  mutable std::mutex mutex_;
  std::optional<DownloadedFullUpdate> record_;
};

}  // namespace vandrelix::full_update
