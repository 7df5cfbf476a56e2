#include "manager/instance_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "instances/access_token.hpp"
#include "manager/supervision.hpp"
#include "paths/data_dir.hpp"
#include "paths/path_form.hpp"
#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"

namespace vandrelix::manager {

using instances::map_instance_io_error;
using support::agent_failure;
using support::make_agent_error;

namespace {

constexpr std::string_view default_files_dir_variable = "ZA_RN_RUNTIME_DEFAULT_FILES_DIR";

// Views carry text, so invalid UTF-8 is replaced here; the registration keeps the exact path.
std::string path_text(const fs::path& path) { return support::decode_utf8_lossy(path.native()); }

// Fills gaps: with VX-1 and VX-3 registered the result is VX-2, so the id of a deleted instance
// can come back. The search ends because the used ids are finite.
std::string smallest_free_id(const RuntimeInstanceRegistry& registry) {
  std::set<std::string, std::less<>> used;
  for (const auto& r : registry.instances) used.insert(r.instance_id);
  for (unsigned long long n = 1;; ++n) {
    std::string id = "VX-" + std::to_string(n);
    if (!used.contains(id)) return id;
  }
}

// Looks only at the ports of registered instances, not at whether another program is using one.
// Both ends of the range count, so a range of three ports allows three instances.
std::optional<std::uint16_t> smallest_free_port(const RuntimeInstanceRegistry& registry, PortRange ports) {
  std::set<std::uint16_t> used;
  for (const auto& r : registry.instances) used.insert(r.port);
  // The counter is wider than a port: with a last port of 65535, a 16-bit counter would wrap to 0
  // and the loop would not end.
  for (unsigned port = ports.first; port <= ports.last; ++port) {
    if (!used.contains(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

// Filesystem errors come in the generic category; the instance file mapping and its log line
// expect operating-system errors.
std::error_code os_error(const std::error_code& error) {
  // The number stays the same and only the category changes; an error of another category passes
  // through.
  return error.category() == std::generic_category() ? support::errno_code(error.value()) : error;
}

// Creates the folder and refuses it when it is a link: a runtime must never write its data
// through a link planted at one of its folders.
AgentResult<void> make_instance_folder(const fs::path& dir, mode_t mode) {
  if (auto made = paths::create_folders(dir, mode); !made) return std::unexpected(map_instance_io_error(made.error()));
  struct stat st {};
  // lstat looks at the entry itself. stat would follow a link and report the folder behind it.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(map_instance_io_error(support::last_errno()));
  if (S_ISLNK(st.st_mode)) return agent_failure("agent.instance.symlinkDir");
  return {};
}

// The lexical parent: "." parts and trailing separators do not count as parts.
std::optional<fs::path> parent_folder(const fs::path& dir) {
  // For /data/./VX-1/ the parts are "/", "data" and "VX-1", which gives /data. A lone "/" is a
  // single part and has no parent. Nothing is resolved on disk, so ".." stays an ordinary part.
  std::vector<fs::path> parts;
  for (const auto& part : dir) {
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  if (parts.size() < 2) return std::nullopt;
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

// The base of every view: build_instance_view fills in what depends on the process. files_dir is
// the folder in effect, the selection if there is one, and default_files_dir is the folder without
// a selection.
RuntimeInstanceView stopped_view(const RuntimeInstanceRegistration& r) {
  RuntimeInstanceView view;
  view.instance_id = r.instance_id;
  view.display_name = r.display_name;
  view.phase = InstancePhase::stopped;
  view.desired_running = r.desired_running;
  view.files_dir = path_text(r.selected_files_dir.value_or(r.files_dir));
  view.default_files_dir = path_text(r.files_dir);
  return view;
}

}  // namespace

// Both the token and the registry must load before a manager exists. The token comes first, so a
// new one may already have been created when the registry turns out to be unusable.
std::expected<std::shared_ptr<RuntimeInstanceManager>, support::RuntimeInstancesError> RuntimeInstanceManager::build(
    const fs::path& data_dir, support::Environment env, PortRange ports, support::Timings timings,
    fs::path program_dir) {
  fs::path runtime_dir = paths::runtime_dir(data_dir);
  auto token = instances::load_or_create_access_token(data_dir);
  if (!token) return std::unexpected(support::RuntimeInstancesError{token.error()});
  auto registry = instances::load_registry(data_dir, ports);
  if (!registry) return std::unexpected(support::RuntimeInstancesError{registry.error()});
  return std::make_shared<RuntimeInstanceManager>(data_dir, std::move(runtime_dir), std::move(*token),
                                                  std::move(*registry), std::move(env), ports, timings,
                                                  std::move(program_dir));
}

// registry_ is built from the member data_dir_, because the parameter has been moved from by then.
// This needs data_dir_ to be declared before registry_ in the class.
RuntimeInstanceManager::RuntimeInstanceManager(fs::path data_dir, fs::path runtime_dir, std::string access_token,
                                               RuntimeInstanceRegistry registry, support::Environment env,
                                               PortRange ports, support::Timings timings, fs::path program_dir)
    : data_dir_(std::move(data_dir)),
      runtime_dir_(std::move(runtime_dir)),
      access_token_(std::move(access_token)),
      location_{std::move(program_dir), std::move(env), {}},
      ports_(ports),
      timings_(timings),
      registry_(data_dir_, std::move(registry)) {}

// Id and port are picked, and the new entry is added, inside one registry_write, so no other
// registry write can take them in between. The port and the name are settled before any folder is
// made: a full range or a bad name leaves nothing on disk. A later failure leaves the folders
// already created.
AgentResult<RuntimeInstanceView> RuntimeInstanceManager::allocate_instance(std::optional<std::string_view> display_name) {
  std::lock_guard operation(operation_lock_);
  auto created = registry_.registry_write(
      [&](RuntimeInstanceRegistry& registry) -> AgentResult<RuntimeInstanceRegistration> {
        RuntimeInstanceRegistration r;
        r.instance_id = smallest_free_id(registry);
        auto port = smallest_free_port(registry, ports_);
        if (!port) return agent_failure("agent.instance.limitReached");
        r.port = *port;
        // Without a name, or with a blank one, the instance is called by its id.
        auto name = validate_instance_name(display_name, r.instance_id);
        if (!name) return std::unexpected(name.error());
        r.display_name = std::move(*name);
        r.data_dir = instances::instance_data_dir(data_dir_, r.instance_id);
        r.cache_dir = instances::instance_cache_dir(data_dir_, r.instance_id);
        auto files_root = default_files_dir();
        if (!files_root) return std::unexpected(files_root.error());
        // Each instance has its own folder below the common root, such as /home/u/Downloads/VX-2.
        r.files_dir = *files_root / r.instance_id;
        // Everything inside the data folder stays owner-only, like the data folder itself.
        for (auto [dir, mode] : {std::pair{&r.data_dir, mode_t{0700}}, {&r.cache_dir, mode_t{0700}},
                                 {&r.files_dir, mode_t{0755}}}) {
          if (auto made = make_instance_folder(*dir, mode); !made) return std::unexpected(made.error());
        }
        r.desired_running = false;
        r.selected_files_dir_synced = true;
        registry.instances.push_back(r);
        // The first instance becomes the active one; later ones leave the active instance as it
        // is.
        if (!registry.active_instance_id) registry.active_instance_id = r.instance_id;
        if (auto saved = registry_.save_locked(registry); !saved) return std::unexpected(saved.error());
        return r;
      });
  if (!created) return std::unexpected(created.error());
  return instance_view_for(*created);
}

AgentResult<RuntimeInstanceView> RuntimeInstanceManager::rename_instance(std::string_view instance_id,
                                                                         std::string_view display_name) {
  std::lock_guard operation(operation_lock_);
  // Invalid UTF-8 goes on untrimmed, so that validate_instance_name refuses it as invalid rather
  // than as missing.
  auto trimmed = support::is_valid_utf8(display_name) ? support::trim_white_space(display_name) : display_name;
  // Blanks are a mistake here, not a wish for the default name.
  if (trimmed.empty()) return agent_failure("agent.instance.nameRequired");
  // The text is not empty here, so the id passed as default name is not used.
  auto name = validate_instance_name(trimmed, instance_id);
  if (!name) return std::unexpected(name.error());
  auto renamed = registry_.registry_write(
      [&](RuntimeInstanceRegistry& registry) -> AgentResult<RuntimeInstanceRegistration> {
        auto it = std::find_if(registry.instances.begin(), registry.instances.end(),
                               [&](const auto& r) { return r.instance_id == instance_id; });
        if (it == registry.instances.end()) return std::unexpected(support::instance_not_found(instance_id));
        it->display_name = *name;
        RuntimeInstanceRegistration copy = *it;
        if (auto saved = registry_.save_locked(registry); !saved) return std::unexpected(saved.error());
        return copy;
      });
  if (!renamed) return std::unexpected(renamed.error());
  return instance_view_for(*renamed);
}

// The order matters: the process is stopped first, then the data folder is removed, and the
// registry entry goes last. A failure before that last step leaves the instance registered, so the
// delete can be tried again. The operation lock keeps the count checked first from being changed
// by another create or delete.
AgentResult<void> RuntimeInstanceManager::delete_instance(std::string_view instance_id) {
  std::lock_guard operation(operation_lock_);
  // Before the lookup: with a single instance every id is refused this way.
  if (registry_.registry_read([](const RuntimeInstanceRegistry& r) { return r.instances.size() <= 1; })) {
    return agent_failure("agent.instance.lastOne");
  }
  auto registration = registry_.find_registration(instance_id);
  if (!registration) return std::unexpected(registration.error());

  {
    // Views and listings wait for this stop. The process leaves the map only once its runtime
    // has ended: one whose stop failed may still hold a live child and its port, and a later
    // stop must still find it.
    std::lock_guard map(processes_mutex_);
    if (auto it = processes_.find(instance_id); it != processes_.end()) {
      if (auto stopped = stop_runtime_for_delete(*it->second); !stopped) return std::unexpected(stopped.error());
      // Drops only the map's reference; a caller that got the process earlier keeps it alive until
      // it lets go.
      processes_.erase(it);
    }
  }

  // The folder comes from the stored registration, so its place is checked before anything is
  // removed.
  if (auto allowed = check_delete_target(*registration); !allowed) return allowed;
  const fs::path& dir = registration->data_dir;
  struct stat st {};
  // A folder that is already gone leaves nothing to remove and the entry is still dropped, which
  // lets a delete that failed while saving be repeated.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return agent_failure("agent.instance.deleteRefused");
    if (S_ISDIR(st.st_mode)) {
      // Links inside are removed themselves; what they point at is never touched.
      std::error_code removed;
      fs::remove_all(dir, removed);
      // The overload with an error code reports a failed removal here instead of throwing.
      if (removed) return std::unexpected(map_instance_io_error(os_error(removed)));
    }
  }

  return registry_.registry_write([&](RuntimeInstanceRegistry& registry) -> AgentResult<void> {
    std::erase_if(registry.instances, [&](const auto& r) { return r.instance_id == instance_id; });
    // When the active instance goes, the first remaining one takes over: with VX-1, VX-2 and VX-3,
    // deleting an active VX-2 makes VX-1 active. Deleting another instance leaves the active one
    // alone.
    if (registry.active_instance_id == instance_id) {
      registry.active_instance_id =
          registry.instances.empty() ? std::nullopt : std::optional(registry.instances.front().instance_id);
    }
    return registry_.save_locked(registry);
  });
}

InstanceListing RuntimeInstanceManager::list_instances() const {
  InstanceListing listing;
  // Each instance is polled in turn, so the views are not all from the same moment.
  for (const auto& r : registry_.snapshot().instances) listing.instances.push_back(instance_view_for(r));
  listing.runtime_installed = runtime_available(location_, runtime_dir_);
  listing.runtime_version = installed_runtime_manifest_version(location_, runtime_dir_);
  return listing;
}

AgentResult<RuntimeInstanceView> RuntimeInstanceManager::instance_view_by_id(std::string_view instance_id) const {
  auto registration = registry_.find_registration(instance_id);
  if (!registration) return std::unexpected(registration.error());
  return instance_view_for(*registration);
}

RuntimeInstanceView RuntimeInstanceManager::instance_view_for(const RuntimeInstanceRegistration& registration) const {
  // The shared pointer keeps the process object valid while the view is built, even if a delete
  // takes it out of the map meanwhile.
  auto process = find_runtime(registration.instance_id);
  if (!process) return stopped_view(registration);
  return build_instance_view(*process, registration);
}

RuntimeInstanceView RuntimeInstanceManager::build_instance_view(RuntimeProcess& process,
                                                                const RuntimeInstanceRegistration& registration) const {
  // Read once, so that the phase, the error and the condition for the unavailable mark agree
  // within one view.
  auto state = process_state(process);
  RuntimeInstanceView view = stopped_view(registration);
  view.phase = state.phase;
  if (state.last_error) view.last_error = state.last_error->text();
  // The mark counts only for a selected folder of a running instance; one left from an earlier run
  // does not show once the runtime has stopped.
  view.files_dir_unavailable = state.phase == InstancePhase::running && registration.selected_files_dir &&
                               is_files_dir_unavailable(registration.instance_id);
  return view;
}

// An unknown id gives "stopped" as well, so a caller that must tell the two apart has to look up
// the registration first, as change_files_dir does.
InstancePhase RuntimeInstanceManager::instance_phase(std::string_view instance_id) const {
  auto process = find_runtime(instance_id);
  return process ? process_state(*process).phase : InstancePhase::stopped;
}

std::vector<RuntimeInstanceRegistration> RuntimeInstanceManager::running_instances() const {
  std::vector<RuntimeInstanceRegistration> running;
  for (auto& r : registry_.snapshot().instances) {
    auto process = find_runtime(r.instance_id);
    // The map lock is free again by the time the process is polled, so a slow poll does not hold
    // up other lookups.
    if (process && process_state(*process).phase == InstancePhase::running) running.push_back(std::move(r));
  }
  return running;
}

// The lock covers both the lookup and the insert, so two callers cannot create two processes for
// one instance. A process already in the map is returned as it is, without a new launch spec from
// the registration given here. If the launch spec cannot be built, the map stays unchanged.
AgentResult<std::shared_ptr<RuntimeProcess>> RuntimeInstanceManager::get_or_create_runtime(
    const RuntimeInstanceRegistration& registration) {
  std::lock_guard map(processes_mutex_);
  auto it = processes_.find(registration.instance_id);
  if (it == processes_.end()) {
    auto spec = build_launch_spec(*this, registration);
    if (!spec) return std::unexpected(spec.error());
    it = processes_
             .emplace(registration.instance_id,
                      new_runtime_process(data_dir_, runtime_dir_, std::move(*spec), timings_, location_))
             .first;
    // Set under the map lock, before another caller can find the new process.
    it->second->ended_handler = ended_handler_;
  }
  return it->second;
}

std::shared_ptr<RuntimeProcess> RuntimeInstanceManager::find_runtime(std::string_view instance_id) const {
  std::lock_guard map(processes_mutex_);
  auto it = processes_.find(instance_id);
  return it == processes_.end() ? nullptr : it->second;
}

std::uint64_t RuntimeInstanceManager::latest_child(std::string_view instance_id) const {
  auto process = find_runtime(instance_id);
  return process ? process->children_started.get() : 0;
}

// Copies the pointers, so that a caller can work through the processes without holding the map
// lock, and none of them is destroyed while the copy lives.
std::vector<std::shared_ptr<RuntimeProcess>> RuntimeInstanceManager::all_runtimes() const {
  std::lock_guard map(processes_mutex_);
  std::vector<std::shared_ptr<RuntimeProcess>> out;
  for (const auto& [id, process] : processes_) out.push_back(process);
  return out;
}

void RuntimeInstanceManager::set_files_dir_unavailable(std::string_view instance_id, bool unavailable) {
  std::unique_lock lock(unavailable_mutex_);
  // Marking twice has no further effect, and neither does clearing a mark that is not set.
  if (unavailable) {
    unavailable_files_dirs_.emplace(instance_id);
  } else if (auto it = unavailable_files_dirs_.find(instance_id); it != unavailable_files_dirs_.end()) {
    unavailable_files_dirs_.erase(it);
  }
}

bool RuntimeInstanceManager::is_files_dir_unavailable(std::string_view instance_id) const {
  // Readers share the lock with each other and wait only for a change of the marks.
  std::shared_lock lock(unavailable_mutex_);
  return unavailable_files_dirs_.contains(instance_id);
}

// Runs with processes_mutex_ held by delete_instance. A failure is logged and turned into the
// agent's error, which ends the delete before any folder is touched.
AgentResult<void> RuntimeInstanceManager::stop_runtime_for_delete(RuntimeProcess& process) {
  if (auto stopped = stop_runtime(process); !stopped) return std::unexpected(log_runtime_failure(stopped.error()));
  return {};
}

// Polls the process on each call, so callers get its status as of now and not a remembered one.
RuntimeInstanceManager::ProcessState RuntimeInstanceManager::process_state(RuntimeProcess& process) const {
  auto status = poll_runtime_status(process);
  return ProcessState{status.phase, status.last_error};
}

AgentResult<fs::path> RuntimeInstanceManager::default_files_dir() const {
  // An unset variable and an unusable one differ: the first gives an empty value and falls back to
  // the Downloads folder, the second is an error and ends the call.
  auto from_env = paths::dir_from_env(location_.environment, default_files_dir_variable);
  if (!from_env) {
    support::diagnostic("[Vandrelix] invalid runtime configuration: " + from_env.error().message);
    return agent_failure("agent.operation.failed");
  }
  fs::path dir = from_env->value_or(paths::downloads_dir(location_.environment));
  // A relative files folder would make the registry unloadable at the next start-up.
  if (!paths::is_absolute_path(dir)) {
    support::diagnostic("[Vandrelix] invalid runtime configuration: the Downloads folder is not known");
    return agent_failure("agent.operation.failed");
  }
  return dir;
}

// Only a direct child of the data folder may be deleted. With /data as data folder, /data/VX-1
// passes, while /data/a/VX-1 (parent /data/a), /data itself and "/" (no parent) are refused.
AgentResult<void> RuntimeInstanceManager::check_delete_target(const RuntimeInstanceRegistration& registration) const {
  auto parent = parent_folder(registration.data_dir);
  if (!parent || paths::paths_differ(*parent, data_dir_) || paths::same_path(registration.data_dir, data_dir_)) {
    return agent_failure("agent.instance.deleteRefused");
  }
  return {};
}

// A missing or blank name falls back to the default name, which then goes through the same checks.
// Outer white space is not part of the result.
AgentResult<std::string> validate_instance_name(std::optional<std::string_view> name, std::string_view default_name) {
  std::string_view chosen = default_name;
  if (name) {
    if (!support::is_valid_utf8(*name)) return agent_failure("agent.instance.nameInvalid");
    if (auto trimmed = support::trim_white_space(*name); !trimmed.empty()) chosen = trimmed;
  }
  // The limit counts characters, not bytes: "é" takes two bytes in UTF-8 and counts once.
  auto count = support::count_scalar_values(chosen);
  if (!count || *count > max_instance_name_chars) return agent_failure("agent.instance.nameInvalid");
  for (std::string_view rest = chosen; !rest.empty();) {
    auto c = support::decode_utf8_char(rest);
    // Refuses control characters, those from 0x80 to 0x9F included: a line feed (0x0A) inside the
    // name fails, while a space (0x20) and a no-break space (0xA0) are outside both ranges.
    if (!c || c->value < 0x20 || (c->value >= 0x7F && c->value <= 0x9F)) {
      return agent_failure("agent.instance.nameInvalid");
    }
    // Moves on by the whole encoded character, so the second byte of "é" is not taken for a
    // character of its own.
    rest.remove_prefix(c->length);
  }
  // `chosen` only points into the caller's text, so the result is a copy that owns its characters.
  return std::string(chosen);
}

// ordered_json writes the members in the order they are set here; the plain json type would sort
// them by name.
nlohmann::ordered_json instance_view_json(const RuntimeInstanceView& view) {
  nlohmann::ordered_json json;
  json["instance_id"] = view.instance_id;
  json["display_name"] = view.display_name;
  json["phase"] = std::string(instance_phase_name(view.phase));
  json["desired_running"] = view.desired_running;
  json["files_dir"] = view.files_dir;
  json["default_files_dir"] = view.default_files_dir;
  json["files_dir_unavailable"] = view.files_dir_unavailable;
  // The member is there in either case, as null when there is no error.
  json["last_error"] = view.last_error ? nlohmann::ordered_json(*view.last_error) : nlohmann::ordered_json(nullptr);
  return json;
}

}  // namespace vandrelix::manager
