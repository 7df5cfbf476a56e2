/*
 * Keeps one instance's files folder the same in the registry and in its runtime. A choice by the
 * user is checked, sent to the runtime if that is running, and then stored; in the other
 * direction, the folder a running runtime reports is stored. Both ways end in select_files_dir and
 * then set or clear the manager's "unavailable" mark. An empty selected_files_dir stands for the
 * default files_dir, so a folder equal to the default is stored as no selection.
 */
#include "manager/files_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "paths/path_form.hpp"
#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"

namespace vandrelix::manager {

using support::agent_failure;
using support::make_agent_error;

namespace {

// Bytes that are not valid UTF-8 are replaced, so the text can go into JSON and log lines.
std::string path_text(const fs::path& path) { return support::decode_utf8_lossy(path.native()); }

// At or below `base`, part by part.
bool is_at_or_below(const fs::path& path, const fs::path& base) {
  // Whole parts are compared, not characters: /data/x and /data itself count as at or below /data,
  // while /database does not.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Resolves links and ".." on disk, which needs every part of the path to exist. A missing name and
// a refused lookup both give nothing.
std::optional<fs::path> real_path(const fs::path& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  return fs::path(resolved);
}

// Creating a file tests the folder for real: permission bits alone would miss a read-only mount,
// for example.
std::expected<void, std::error_code> create_write_check_file(const fs::path& folder) {
  fs::path probe = folder / (".zarn-write-check-" + std::to_string(::getpid()));
  // O_CREAT with O_EXCL fails when the name is already taken, even by a link, so the unlink below
  // removes only a file created here.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(support::last_errno());
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// The error is a text: the runtime's own, or that of one of the two keys given here.
support::TextResult<support::Json> runtime_folder_action(const network::NetworkManager& network, std::uint16_t port,
                                                         std::string_view action, support::Json payload) {
  return post_runtime_action(network.client(), port, action, std::move(payload), "agent.runtime.unreachable",
                             "agent.operation.failed");
}

// The folder the runtime reports and whether it says the folder is unavailable.
struct ReportedFolder {
  // Empty when the runtime works with its default folder or names none.
  std::optional<std::string> folder;
  bool unavailable = false;
};

// Every member of the answer is optional: each is looked up, never indexed.
ReportedFolder reported_folder(const support::Json& data) {
  // Gives null for an answer that is not an object and for an absent name. The pointer leads into
  // `data`, so it must not outlive it.
  auto member = [&](const char* name) -> const support::Json* {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
  };
  // A value of another type counts as absent, but a blank text gives an empty string, which the
  // code below treats differently.
  auto text_of = [&](const char* name) -> std::optional<std::string> {
    const support::Json* value = member(name);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(support::trim_white_space(value->get_ref<const std::string&>()));
  };
  // A configured folder that is present decides alone: when it is blank, the result is "no folder"
  // and runtimeFilesDirectory is not consulted. The flag counts only as a JSON true; the text
  // "true" does not.
  if (auto configured = text_of("configuredDirectory")) {
    if (configured->empty()) return {};
    const support::Json* flag = member("configuredDirectoryUnavailable");
    return {std::move(configured), flag && flag->is_boolean() && flag->get<bool>()};
  }
  if (auto current = text_of("runtimeFilesDirectory")) return {std::move(current), false};
  return {};
}

}  // namespace

// Holds the operation lock to the end, the request to the runtime included. The selection is
// stored only after all checks and the push have succeeded, so a failure before that leaves the
// stored choice as it was, though a folder created on the way stays.
support::TextResult<RuntimeInstanceView> change_files_dir(RuntimeInstanceManager& manager,
                                                          const network::NetworkManager& network,
                                                          std::string_view instance_id, std::string_view chosen,
                                                          const FilesFolderHooks& hooks) {
  auto fail = [](std::string_view key) { return std::unexpected(make_agent_error(key).text()); };
  std::lock_guard operation(manager.operation_lock());
  auto registration = manager.registry().find_registration(instance_id);
  if (!registration) return std::unexpected(registration.error().text());

  std::string_view text = support::trim_white_space(chosen);
  // System calls end a path at the first NUL, so "/a\0b" would be checked as "/a".
  if (text.empty() || text.find('\0') != std::string_view::npos) return fail("agent.instance.filesDirNotAbsolute");
  fs::path folder = paths::normalize_path(fs::path(std::string(text)));
  if (!paths::is_absolute_path(folder)) return fail("agent.instance.filesDirNotAbsolute");

  fs::path data_dir = resolve_existing_prefix(manager.data_dir());
  // Both sides are resolved first, so a link elsewhere that leads into the data folder is refused
  // too.
  if (is_at_or_below(resolve_existing_prefix(folder), data_dir)) return fail("agent.instance.filesDirInsideData");

  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    auto error = support::last_errno();
    // Only a missing folder is created; a refused lookup, for one, is reported as it is.
    if (error != std::errc::no_such_file_or_directory) return std::unexpected(files_dir_io_error(folder, error).text());
    if (auto made = paths::create_folders(folder); !made) {
      return std::unexpected(files_dir_io_error(folder, made.error()).text());
    }
    // Missing names are checked as written: "new/../x" through a link may land elsewhere once
    // made, so the folder that now exists is checked again.
    auto made_at = real_path(folder);
    if (!made_at || is_at_or_below(*made_at, data_dir)) return fail("agent.instance.filesDirInsideData");
  } else if (!S_ISDIR(st.st_mode)) {
    return fail("agent.instance.filesDirNotFolder");
  }
  if (auto checked = hooks.write_check(folder); !checked) {
    return std::unexpected(files_dir_io_error(folder, checked.error()).text());
  }

  std::optional<fs::path> selection;
  // Picking the default folder again clears the selection: with files_dir /dl/VX-1, the choice
  // /dl/./VX-1 leaves it empty.
  if (!same_folder(folder, registration->files_dir)) selection = folder;

  // Without a live runtime there is nothing to push and storing is enough. A phase in between is
  // refused as busy.
  switch (manager.instance_phase(instance_id)) {
    case InstancePhase::stopped:
    case InstancePhase::error: break;
    case InstancePhase::running: {
      // The push needs the new selection while the registry still holds the old one, so it gets a
      // changed copy.
      auto pushed_to = *registration;
      pushed_to.selected_files_dir = selection;
      if (auto pushed = set_runtime_download_dir(network, pushed_to); !pushed) return std::unexpected(pushed.error());
      break;
    }
    default: return fail("agent.instance.busy");
  }
  auto stored = select_files_dir(manager, instance_id, selection);
  if (!stored) return std::unexpected(stored.error().text());
  // The folder has just passed the write check, so an earlier mark no longer applies.
  mark_files_dir_unavailable(manager, instance_id, false);
  return manager.instance_view_for(*stored);
}

support::TextResult<RuntimeInstanceView> sync_files_dir_from_runtime(RuntimeInstanceManager& manager,
                                                                     std::string_view instance_id,
                                                                     const network::NetworkManager& network) {
  auto registration = manager.registry().find_registration(instance_id);
  if (!registration) return std::unexpected(registration.error().text());
  // Only a running runtime is asked; otherwise the stored choice stays and its view is returned.
  if (manager.instance_phase(instance_id) != InstancePhase::running) return manager.instance_view_for(*registration);

  auto info = runtime_folder_action(network, registration->port, "getRuntimeDirectoryInfo", support::Json::object());
  if (!info) return std::unexpected(info.error());
  auto reported = reported_folder(*info);

  // Stays empty when no folder is reported, which then clears an earlier choice.
  std::optional<fs::path> selection;
  if (reported.folder) {
    fs::path folder = paths::normalize_path(fs::path(*reported.folder));
    // A blank runtimeFilesDirectory ends here as an error, unlike a blank configuredDirectory,
    // which means the default.
    if (!paths::is_absolute_path(folder)) {
      support::diagnostic(fmt::format("[Vandrelix] Runtime returned no usable files folder for {}", instance_id));
      return std::unexpected(make_agent_error("agent.operation.failed").text());
    }
    if (!same_folder(folder, registration->files_dir)) selection = folder;
  }
  // The default folder is not marked, whatever the runtime says about it.
  bool unavailable = selection && reported.unavailable;
  auto stored = select_files_dir(manager, instance_id, selection);
  if (!stored) return std::unexpected(stored.error().text());
  mark_files_dir_unavailable(manager, instance_id, unavailable);
  return manager.instance_view_for(*stored);
}

AgentResult<void> open_files_dir(RuntimeInstanceManager& manager, std::string_view instance_id,
                                 const FilesFolderHooks& hooks) {
  auto listing = manager.list_instances();
  auto view = std::find_if(listing.instances.begin(), listing.instances.end(),
                           [&](const RuntimeInstanceView& v) { return v.instance_id == instance_id; });
  if (view == listing.instances.end() || !paths::is_absolute_path(view->files_dir)) {
    return agent_failure("agent.instance.filesDirMissing");
  }
  fs::path folder(view->files_dir);
  auto opened = paths::create_folders(folder);
  // The file manager is asked only once the folder could be created; either failure is handled
  // below.
  if (opened) opened = hooks.open_folder(folder);
  if (!opened) {
    support::diagnostic(fmt::format("Unable to open {}: {}", support::escape_control_characters(view->files_dir),
                                    support::describe_io_error(opened.error())));
    return agent_failure("agent.instance.filesDirUnavailable");
  }
  return {};
}

support::TextResult<void> set_runtime_download_dir(const network::NetworkManager& network,
                                                  const RuntimeInstanceRegistration& registration) {
  std::string directory = registration.selected_files_dir ? path_text(*registration.selected_files_dir) : "";
  auto answer = runtime_folder_action(network, registration.port, "setDefaultDownloadDirectory",
                                      support::Json{{"directory", directory}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

AgentResult<RuntimeInstanceRegistration> select_files_dir(RuntimeInstanceManager& manager, std::string_view instance_id,
                                                           std::optional<fs::path> folder) {
  // The copy is taken inside the update, so the caller gets the registration with this change in
  // it. The dereference at the end relies on a successful update having run the callback.
  std::optional<RuntimeInstanceRegistration> changed;
  auto saved = manager.registry().update_registration(instance_id, [&](RuntimeInstanceRegistration& r) {
    r.selected_files_dir = folder;
    r.selected_files_dir_synced = true;
    changed = r;
  });
  if (!saved) return std::unexpected(saved.error());
  return *changed;
}

void mark_files_dir_unavailable(RuntimeInstanceManager& manager, std::string_view instance_id, bool unavailable) {
  manager.set_files_dir_unavailable(instance_id, unavailable);
}

// Compares names only, without the disk: a link and its target count as two folders.
bool same_folder(const fs::path& a, const fs::path& b) { return paths::normalize_path(a) == paths::normalize_path(b); }

// With /data a link to /srv/d and nothing below it, /data/new/x fails to resolve twice, collecting
// "x" and "new"; /data then gives /srv/d, and the names go back on in reverse order: /srv/d/new/x.
fs::path resolve_existing_prefix(const fs::path& path) {
  std::vector<fs::path> missing;
  fs::path existing = path;
  for (;;) {
    if (auto resolved = real_path(existing)) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) *resolved /= *it;
      return *resolved;
    }
    fs::path parent = existing.parent_path();
    // At the root, or at the end of a relative path, nothing is left to try, and the path is
    // returned as given.
    if (parent == existing || parent.empty()) return path;
    // A trailing separator gives an empty file name, which is not a part to restore.
    if (!existing.filename().empty()) missing.push_back(existing.filename());
    existing = parent;
  }
}

support::AgentError files_dir_io_error(const fs::path& path, const std::error_code& error) {
  support::diagnostic(fmt::format("[Vandrelix] files folder {} is not usable: {}",
                                  support::escape_control_characters(path_text(path)),
                                  support::describe_io_error(error)));
  // A taken check-file name does not show that the folder refuses writes, so it gets the general
  // error.
  if (error == std::errc::file_exists) return make_agent_error("agent.operation.failed");
  return make_agent_error("agent.instance.filesDirNotWritable");
}

// write_check has no default of its own, and calling an empty std::function throws, so hooks built
// elsewhere must set it.
FilesFolderHooks default_files_folder_hooks() {
  return FilesFolderHooks{create_write_check_file, platform::open_in_file_manager};
}

}  // namespace vandrelix::manager
