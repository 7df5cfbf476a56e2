/*
 * Converts the registry between its file and its form in memory, and runs lookups and changes on
 * the shared copy. A load reads the file, parses it strictly, normalizes the paths and only then
 * checks ids, ports and folders; a failure on the way gives an error instead of a partial
 * registry. A save converts everything first and then replaces the file. The SharedRegistry
 * methods pass a lambda to registry_read or registry_write, so a change and its save happen under
 * one lock.
 */
#include "instances/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "paths/path_form.hpp"
#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"
#include "support/text.hpp"

namespace vandrelix::instances {

using support::JsonError;
using support::ObjectReader;
using support::make_agent_error;

namespace {

// Copies one entry member by member; the first one that fails to read ends the parse with its
// error, and the half-filled r is dropped. The two flags fall back to false. The member names must
// match those registry_to_json writes.
std::expected<RuntimeInstanceRegistration, JsonError> parse_registration(const support::Json& value) {
  auto reader = ObjectReader::of(value, "registration");
  if (!reader) return std::unexpected(reader.error());
  RuntimeInstanceRegistration r;
  auto id = reader->string("instance_id");
  if (!id) return std::unexpected(id.error());
  r.instance_id = *id;
  auto name = reader->string("display_name");
  if (!name) return std::unexpected(name.error());
  r.display_name = *name;
  auto port = reader->integer<std::uint16_t>("port");
  if (!port) return std::unexpected(port.error());
  r.port = *port;
  for (auto [member, target] : {std::pair{"data_dir", &r.data_dir}, {"cache_dir", &r.cache_dir},
                                {"files_dir", &r.files_dir}}) {
    auto path = reader->string(member);
    if (!path) return std::unexpected(path.error());
    *target = *path;
  }
  auto desired = reader->boolean_or("desired_running", false);
  if (!desired) return std::unexpected(desired.error());
  r.desired_running = *desired;
  auto selected = reader->nullable_string("selected_files_dir");
  if (!selected) return std::unexpected(selected.error());
  if (*selected) r.selected_files_dir = fs::path(**selected);
  auto synced = reader->boolean_or("selected_files_dir_synced", false);
  if (!synced) return std::unexpected(synced.error());
  r.selected_files_dir_synced = *synced;
  return r;
}

// Only the shape is settled here; whether ids, ports and folders fit together is left to
// registry_is_consistent. One bad entry fails the whole registry rather than being skipped, as the
// next save would then drop it from the file.
std::expected<RuntimeInstanceRegistry, JsonError> parse_registry(std::string_view text) {
  auto document = support::parse_strict_json(text);
  if (!document) return std::unexpected(document.error());
  auto reader = ObjectReader::of(*document, "registry");
  if (!reader) return std::unexpected(reader.error());
  RuntimeInstanceRegistry registry;
  auto active = reader->nullable_string("active_instance_id");
  if (!active) return std::unexpected(active.error());
  registry.active_instance_id = *active;
  auto list = reader->array_or_empty("instances");
  if (!list) return std::unexpected(list.error());
  for (const auto& entry : **list) {
    auto registration = parse_registration(entry);
    if (!registration) return std::unexpected(registration.error());
    registry.instances.push_back(std::move(*registration));
  }
  return registry;
}

// Has to run before registry_is_consistent, which compares these folders with the ones built from
// the id.
void normalize_registration(RuntimeInstanceRegistration& r) {
  r.data_dir = paths::normalize_path(r.data_dir);
  r.cache_dir = paths::normalize_path(r.cache_dir);
  r.files_dir = paths::normalize_path(r.files_dir);
  if (r.selected_files_dir) {
    auto selected = paths::normalize_path(*r.selected_files_dir);
    // A chosen folder that is not absolute is forgotten, while such a files_dir later makes the
    // whole registry inconsistent.
    r.selected_files_dir = paths::is_absolute_path(selected) ? std::optional(selected) : std::nullopt;
  }
}

// With the data folder /d, the entry VX-7 must have the data folder /d/VX-7 and the cache
// /d/VX-7/cache, so an edited file cannot point an instance at another one's folders. An empty
// registry passes.
bool registry_is_consistent(const fs::path& data_dir, const RuntimeInstanceRegistry& registry, PortRange ports) {
  std::set<std::string> ids;
  std::set<std::uint16_t> used_ports;
  for (const auto& r : registry.instances) {
    // The insert gives false for a value already seen, which is how a duplicate id, and below a
    // duplicate port, is caught. The form of the id is checked before it is made into a path
    // further down.
    if (!is_valid_instance_id(r.instance_id) || !ids.insert(r.instance_id).second) return false;
    if (!ports.contains(r.port) || !used_ports.insert(r.port).second) return false;
    if (paths::paths_differ(r.data_dir, instance_data_dir(data_dir, r.instance_id)) ||
        paths::paths_differ(r.cache_dir, instance_cache_dir(data_dir, r.instance_id))) {
      return false;
    }
    if (!paths::is_absolute_path(r.files_dir)) return false;
  }
  return true;
}

}  // namespace

// Four characters are the prefix and one digit: VX-7 passes, VX- does not, though all_of would
// accept its empty rest. With digits alone after the prefix, an id holds no slash or dot and so
// stays one folder name when instance_data_dir appends it.
bool is_valid_instance_id(std::string_view id) {
  if (id.size() < 4 || !id.starts_with("VX-")) return false;
  return std::all_of(id.begin() + 3, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

fs::path instance_data_dir(const fs::path& data_dir, std::string_view instance_id) {
  return data_dir / std::string(instance_id);
}

fs::path instance_cache_dir(const fs::path& data_dir, std::string_view instance_id) {
  return instance_data_dir(data_dir, instance_id) / "cache";
}

AgentResult<RuntimeInstanceRegistry> load_registry(const fs::path& data_dir, PortRange ports) {
  fs::path file = data_dir / registry_file_name;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    auto error = support::last_errno();
    // Only a file that is not there means no instances. Any other failure to look at it must stop
    // the start-up: an empty registry would be saved over the real one at the first change.
    if (support::is_not_found(error)) return RuntimeInstanceRegistry{};
    return std::unexpected(map_instance_io_error(error));
  }
  // Nothing can be stored in what is not a regular file (a folder at that name, say).
  if (!S_ISREG(st.st_mode)) return RuntimeInstanceRegistry{};
  auto text = paths::read_whole_file(file);
  if (!text) return std::unexpected(map_instance_io_error(text.error()));
  auto registry = parse_registry(*text);
  if (!registry) return std::unexpected(registry_unreadable_error(registry.error().display()));
  for (auto& r : registry->instances) normalize_registration(r);
  if (!registry_is_consistent(data_dir, *registry, ports)) {
    return std::unexpected(make_agent_error("agent.instance.registryBroken"));
  }
  return std::move(*registry);
}

std::expected<std::string, JsonError> registry_to_json(const RuntimeInstanceRegistry& registry) {
  using Ordered = nlohmann::ordered_json;
  auto path_text = [](const fs::path& p) -> std::expected<std::string, JsonError> {
    // The dump at the end replaces invalid bytes, which in a path would quietly name another
    // folder on the next load. Such a path fails the conversion instead.
    if (!support::is_valid_utf8(p.native())) return std::unexpected(JsonError{"path contains invalid UTF-8 characters"});
    return p.native();
  };
  Ordered instances = Ordered::array();
  for (const auto& r : registry.instances) {
    Ordered entry;
    entry["instance_id"] = r.instance_id;
    entry["display_name"] = r.display_name;
    entry["port"] = r.port;
    for (auto [member, path] : {std::pair{"data_dir", &r.data_dir}, {"cache_dir", &r.cache_dir},
                                {"files_dir", &r.files_dir}}) {
      auto text = path_text(*path);
      if (!text) return std::unexpected(text.error());
      entry[member] = *text;
    }
    entry["desired_running"] = r.desired_running;
    if (r.selected_files_dir) {
      auto text = path_text(*r.selected_files_dir);
      if (!text) return std::unexpected(text.error());
      entry["selected_files_dir"] = *text;
    }
    entry["selected_files_dir_synced"] = r.selected_files_dir_synced;
    instances.push_back(std::move(entry));
  }
  Ordered document;
  document["active_instance_id"] = registry.active_instance_id ? Ordered(*registry.active_instance_id) : Ordered(nullptr);
  document["instances"] = std::move(instances);
  // With replace, a display name holding invalid UTF-8 is written with substitute characters
  // instead of making dump throw.
  return document.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

AgentResult<void> save_registry(const fs::path& data_dir, const RuntimeInstanceRegistry& registry) {
  if (auto made = paths::create_folders(data_dir, 0700); !made) {
    return std::unexpected(map_instance_io_error(made.error()));
  }
  // Converted in full before the file is touched, so a path that cannot be written as JSON leaves
  // the stored registry as it was.
  auto text = registry_to_json(registry);
  if (!text) return std::unexpected(registry_unreadable_error(text.error().display()));
  // Flushed, and renamed over the target; a failed rename leaves the old file whole.
  if (auto written = paths::write_file_atomically(data_dir / registry_file_name, *text); !written) {
    return std::unexpected(map_instance_io_error(written.error()));
  }
  return {};
}

AgentError map_instance_io_error(const std::error_code& error) {
  support::diagnostic("[Vandrelix] instance file operation failed: " + support::describe_io_error(error));
  if (support::is_permission_denied(error) || support::is_read_only_fs(error)) {
    return make_agent_error("agent.startup.folderInaccessible");
  }
  return make_agent_error("agent.operation.failed");
}

AgentError registry_unreadable_error(std::string_view message) {
  support::diagnostic(fmt::format("[Vandrelix] instance registry is unreadable: {}", message));
  return make_agent_error("agent.instance.registryBroken");
}

// Gives a copy, since a reference into the vector would outlive the shared lock and could dangle
// after a later change.
AgentResult<RuntimeInstanceRegistration> SharedRegistry::find_registration(std::string_view instance_id) const {
  return registry_read([&](const RuntimeInstanceRegistry& registry) -> AgentResult<RuntimeInstanceRegistration> {
    for (const auto& r : registry.instances) {
      if (r.instance_id == instance_id) return r;
    }
    return std::unexpected(support::instance_not_found(instance_id));
  });
}

// The change runs under the exclusive lock, so it must not call back into this object's locking
// methods: the mutex is not recursive and the thread would block on itself. Readers also wait
// while the file is written.
AgentResult<void> SharedRegistry::update_registration(
    std::string_view instance_id, const std::function<void(RuntimeInstanceRegistration&)>& change) {
  return registry_write([&](RuntimeInstanceRegistry& registry) -> AgentResult<void> {
    auto it = std::find_if(registry.instances.begin(), registry.instances.end(),
                           [&](const auto& r) { return r.instance_id == instance_id; });
    if (it == registry.instances.end()) return std::unexpected(support::instance_not_found(instance_id));
    change(*it);
    // save_locked takes no lock of its own. After a failed save the caller gets the error, and the
    // next save that works writes this change too, since it writes the whole registry.
    return save_locked(registry);
  });
}

AgentResult<void> SharedRegistry::set_desired_running(std::string_view instance_id, bool desired) {
  return update_registration(instance_id, [desired](RuntimeInstanceRegistration& r) { r.desired_running = desired; });
}

}  // namespace vandrelix::instances
