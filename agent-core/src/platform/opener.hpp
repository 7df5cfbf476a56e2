// Hands a folder, a web link or a file to the user's desktop. Folders and links go to `xdg-open`,
// started with an argument vector (never through a shell) and not waited for; a file is shown
// selected through the file manager's D-Bus interface (org.freedesktop.FileManager1 ShowItems,
// called with `gdbus`, not waited for either), and its folder is opened instead when no file
// manager answers. The programs get our standard error, so their own complaints are seen there;
// `xdg-open` gets our output too, the bus call, whose output is only its answer, does not.
//
// `xdg-open` runs or opens whatever it is given, so it is handed only what each operation checks
// right before the start: a folder that is one, or an http or https link as the URL parser
// serialises it. Nothing is ever joined into a command line.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vandrelix::platform {

using FolderOpener = std::function<std::expected<void, std::error_code>(const std::filesystem::path&)>;

class Openers {
 public:
  // The programs are found through the PATH of this environment, which they also get.
  explicit Openers(std::vector<std::string> environment) : environment_(std::move(environment)) {}
  // Ours.
  static Openers from_process();

  // An absolute path naming an existing folder (links followed): ENOTDIR for anything else that
  // exists, EINVAL for a relative path.
  std::expected<void, std::error_code> open_in_explorer(const std::filesystem::path& folder) const;
  // Only http and https links that parse: EINVAL for any other text (a file path, "file:", any
  // other scheme); the browser gets the parser's form of the link.
  std::expected<void, std::error_code> open_url_in_browser(std::string_view url) const;
  // An absolute path of a file: the file manager is asked to show it selected, and its parent
  // folder is opened when no file manager takes the call. The error is that of the start (of the
  // bus call, or of the folder's opening when the bus call cannot start). Whether a file manager
  // took the call is learnt later, on a thread of its own, which opens the folder then; a failure
  // of that goes to `folder_failed`, called on that thread.
  using FolderFailure = std::function<void(const std::error_code&)>;
  std::expected<void, std::error_code> reveal_file(const std::filesystem::path& file,
                                                   FolderFailure folder_failed = {}) const;

  const std::vector<std::string>& environment() const { return environment_; }

 private:
  std::vector<std::string> environment_;
};

// "file://" and the path with every byte but the unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

std::expected<void, std::error_code> open_in_file_manager(const std::filesystem::path& folder);

}  // namespace vandrelix::platform
