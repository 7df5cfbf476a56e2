#include "platform/opener.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/detached_process.hpp"
#include "platform/process.hpp"
#include "support/io_error.hpp"
#include "support/url.hpp"

extern char** environ;

namespace vandrelix::platform {

namespace {

constexpr const char* file_opener = "xdg-open";
constexpr const char* dbus_caller = "gdbus";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// True once a file manager has answered the call; the process's own failure to start or any
// error answer of the bus counts as no file manager.
bool show_items(const std::vector<std::string>& environment, const std::filesystem::path& file) {
  SpawnRequest request;
  request.program = dbus_caller;
  // The URI is percent-encoded, so it holds no quote or backslash that the GVariant text could
  // take for its own.
  request.arguments = {"call",
                       "--session",
                       "--timeout",
                       "10",
                       "--dest",
                       "org.freedesktop.FileManager1",
                       "--object-path",
                       "/org/freedesktop/FileManager1",
                       "--method",
                       "org.freedesktop.FileManager1.ShowItems",
                       fmt::format("['{}']", file_uri(file)),
                       "''"};
  request.environment = environment;
  auto child = spawn_process(request);
  if (!child) return false;
  child->close_stdin();
  auto code = child->wait();
  return code && *code == 0;
}

}  // namespace

Openers Openers::from_process() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  return Openers(std::move(environment));
}

std::expected<void, std::error_code> Openers::open_in_explorer(const std::filesystem::path& folder) const {
  if (!folder.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(support::last_errno());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return start_detached_process(file_opener, {folder.native()}, environment_);
}

std::expected<void, std::error_code> Openers::open_url_in_browser(std::string_view url) const {
  auto parsed = support::Url::parse(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return start_detached_process(file_opener, {parsed->href()}, environment_);
}

std::expected<void, std::error_code> Openers::reveal_file(const std::filesystem::path& file) const {
  if (!file.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (show_items(environment_, file)) return {};
  return open_in_explorer(file.parent_path());
}

std::string file_uri(const std::filesystem::path& path) {
  std::string uri = "file://";
  for (unsigned char c : path.native()) {
    if (is_unreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

std::expected<void, std::error_code> open_in_file_manager(const std::filesystem::path& folder) {
  return Openers::from_process().open_in_explorer(folder);
}

}  // namespace vandrelix::platform
