#include "platform/opener.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/detached_process.hpp"
#include "support/io_error.hpp"
#include "support/url.hpp"

extern char** environ;

namespace vandrelix::platform {

namespace {

constexpr const char* file_opener = "xdg-open";
constexpr const char* dbus_caller = "gdbus";

// xdg-open, and whatever program it hands the folder or link to, keep our standard streams.
DetachedOptions our_streams() { return {.inherit_output = true, .inherit_error = true}; }

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The bus call. `gdbus` ends with 0 once a file manager has answered; an error answer, or none
// within 10 s, ends it otherwise, and no file manager took the call.
std::vector<std::string> show_items_arguments(const std::filesystem::path& file) {
  // The URI is percent-encoded, so it holds no quote or backslash that the GVariant text could
  // take for its own.
  return {"call",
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
  return start_detached_process(file_opener, {folder.native()}, environment_, our_streams());
}

std::expected<void, std::error_code> Openers::open_url_in_browser(std::string_view url) const {
  auto parsed = support::Url::parse(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return start_detached_process(file_opener, {parsed->href()}, environment_, our_streams());
}

std::expected<void, std::error_code> Openers::reveal_file(const std::filesystem::path& file,
                                                          FolderFailure folder_failed) const {
  if (!file.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A file manager slow to start, or hung, must not hold the caller (the shell's thread, whose
  // windows would stop answering): the bus call's end is waited for on the waiter thread.
  // Its answer, "()" on success, would land on our output at every reveal: only its error is ours.
  DetachedOptions bus_call{.inherit_error = true,
                           .on_exit = [openers = *this, folder = file.parent_path(), folder_failed](int code) {
                             if (code == 0) return;
                             auto opened = openers.open_in_explorer(folder);
                             if (!opened && folder_failed) folder_failed(opened.error());
                           }};
  if (start_detached_process(dbus_caller, show_items_arguments(file), environment_, bus_call)) return {};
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
