/*
 * Gathers the instance listing and the initialisation status into one plain struct and writes it
 * as JSON for the console. Taking and writing are separate steps, so the struct holds its own
 * values and the writer needs no access to the shared state. The version query stands apart and
 * goes straight to the runtime folder.
 */
#include "commands/instances_snapshot.hpp"

#include "patch/installed_version.hpp"

namespace vandrelix::commands {

namespace {

// Only an absent text becomes null; an empty one stays an empty JSON string.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

CommandResult runtime_instances(const std::shared_ptr<desktop::DesktopState>& state) {
  return serialize_instances_snapshot(take_instances_snapshot(*state));
}

CommandResult runtime_version(const std::shared_ptr<desktop::DesktopState>& state) {
  return patch::serialize_runtime_version_view(patch::installed_runtime_version(state->instance_manager->runtime_dir()));
}

RuntimeInstancesSnapshot take_instances_snapshot(const desktop::DesktopState& state) {
  // Two separate reads, not one atomic picture: the status may be slightly newer than the listing.
  // Both are local copies, which is why their members can be moved out below.
  manager::InstanceListing listing = state.instance_manager->list_instances();
  desktop::InitializationStatus status = state.init_status.read();
  return RuntimeInstancesSnapshot{
      .runtime_installed = listing.runtime_installed,
      .runtime_version = std::move(listing.runtime_version),
      .instances = std::move(listing.instances),
      .initializing = status.initializing,
      .initialization_progress = status.progress,
      .initialization_message = std::move(status.message),
      .initialization_error = std::move(status.error),
  };
}

nlohmann::ordered_json serialize_instances_snapshot(const RuntimeInstancesSnapshot& snapshot) {
  // Created explicitly as an array, so that having no instances is written as [] and not as null.
  nlohmann::ordered_json instances = nlohmann::ordered_json::array();
  for (const auto& view : snapshot.instances) instances.push_back(manager::instance_view_json(view));
  // This JSON type keeps insertion order, so the order of these assignments is the order of the
  // fields in the answer.
  nlohmann::ordered_json json;
  json["runtime_installed"] = snapshot.runtime_installed;
  json["runtime_version"] = text_or_null(snapshot.runtime_version);
  json["instances"] = std::move(instances);
  json["initializing"] = snapshot.initializing;
  json["initialization_progress"] = snapshot.initialization_progress;
  json["initialization_message"] = snapshot.initialization_message;
  json["initialization_error"] = text_or_null(snapshot.initialization_error);
  return json;
}

}  // namespace vandrelix::commands
