// An instance's files folder, kept in line between the user's choice and the runtime: the checks
// for a folder the user picks, storing the choice, pushing it to a running runtime, adopting the
// folder a runtime reports, and opening the folder in the file manager.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "manager/instance_manager.hpp"
#include "network/network_manager.hpp"
#include "platform/opener.hpp"

namespace vandrelix::manager {

// What the files-folder operations do to the outside world, replaceable in tests.
struct FilesFolderHooks {
  // Creates and removes the write-check file in the folder.
  std::function<std::expected<void, std::error_code>(const fs::path& folder)> write_check;
  platform::FolderOpener open_folder = platform::open_in_file_manager;
};

FilesFolderHooks default_files_folder_hooks();

// Equal after rebuilding both from their parts ("." and doubled separators dropped, ".." kept).
// Linux file names are case-sensitive, so the parts compare exactly.
bool same_folder(const fs::path& a, const fs::path& b);

// The canonical form of the longest existing ancestor, with the missing names appended again.
fs::path resolve_existing_prefix(const fs::path& path);

support::AgentError files_dir_io_error(const fs::path& path, const std::error_code& error);

AgentResult<RuntimeInstanceRegistration> select_files_dir(RuntimeInstanceManager& manager, std::string_view instance_id,
                                                           std::optional<fs::path> folder);
void mark_files_dir_unavailable(RuntimeInstanceManager& manager, std::string_view instance_id, bool unavailable);

// Sends "setDefaultDownloadDirectory" with the selected folder, or the empty text.
support::TextResult<void> set_runtime_download_dir(const network::NetworkManager& network,
                                                  const RuntimeInstanceRegistration& registration);

// Takes over the folder a running runtime reports ("getRuntimeDirectoryInfo").
support::TextResult<RuntimeInstanceView> sync_files_dir_from_runtime(RuntimeInstanceManager& manager,
                                                                     std::string_view instance_id,
                                                                     const network::NetworkManager& network);

// The user's choice, under the operation lock: checked, pushed to a running runtime, stored.
support::TextResult<RuntimeInstanceView> change_files_dir(RuntimeInstanceManager& manager,
                                                          const network::NetworkManager& network,
                                                          std::string_view instance_id, std::string_view chosen,
                                                          const FilesFolderHooks& hooks = default_files_folder_hooks());

AgentResult<void> open_files_dir(RuntimeInstanceManager& manager, std::string_view instance_id,
                                 const FilesFolderHooks& hooks = default_files_folder_hooks());

}  // namespace vandrelix::manager
