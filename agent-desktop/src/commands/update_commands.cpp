/*
 * Runs the console's update commands: each takes what it needs from the shared state, calls the
 * patch or full-update module, and turns the result into a JSON value or an error. The status
 * check and the browser link each run their own check_for_update, so neither depends on the other
 * having run. The full update has two steps tied together by `downloaded_full_update`: the
 * download is handed that slot, and the install later gets the same one. A null answer means
 * success with nothing to report, or a file dialog that ended without a pick.
 */
#include "commands/update_commands.hpp"

#include "desktop/native_dialogs.hpp"
#include "desktop/shell_openers.hpp"
#include "desktop/update_shell.hpp"
#include "patch/installed_version.hpp"
#include "patch/update_offer.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <variant>

namespace vandrelix::commands {

namespace {

update::PatchUpdateServices patch_services(patch::UpdateShell& update_shell, desktop::DesktopState& state,
                                           const UpdateCommandSetup& setup) {
  return {*state.instance_manager, *state.network_manager, update_shell, state.update_lock, setup.patch};
}

CommandResult version_answer(const support::AgentResult<patch::RuntimeVersionView>& view) {
  if (!view) return std::unexpected(view.error());
  return patch::serialize_runtime_version_view(*view);
}

}  // namespace

CommandResult check_runtime_update_status(const std::shared_ptr<desktop::DesktopState>& state,
                                          const UpdateCommandSetup& setup) {
  const auto& runtime_dir = state->instance_manager->runtime_dir();
  // The check's result alone does not make the offer: update_offer_for also takes this installed
  // version.
  patch::RuntimeVersionView installed = patch::installed_runtime_version(runtime_dir);
  auto result = patch::check_for_update(runtime_dir, setup.patch.check);
  if (!result) return std::unexpected(result.error());
  return patch::serialize_update_offer(patch::update_offer_for(*result, installed));
}

CommandResult open_update_download_link(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                        patch::UpdateKind kind, const UpdateCommandSetup& setup) {
  auto result = patch::check_for_update(state->instance_manager->runtime_dir(), setup.patch.check);
  if (!result) return std::unexpected(result.error());
  // The address comes from a check made during this call, so the page chooses only the kind, never
  // the address itself.
  auto address = update_download_address(*result, kind, setup.patch.check);
  if (!address) return std::unexpected(address.error());
  if (auto opened = desktop::shell_openers(shell).open_url_in_browser(*address); !opened) {
    // The I/O detail goes to the diagnostics; the page gets only the fixed key below.
    support::diagnostic(
        fmt::format("Unable to open update download link: {}", support::describe_io_error(opened.error())));
    return support::agent_failure("agent.link.browserFailed");
  }
  return nullptr;
}

support::AgentResult<std::string> update_download_address(const patch::UpdateCheckResult& result,
                                                          patch::UpdateKind kind, const patch::UpdateCheckSetup& check) {
  // The requested kind must match what the check found. Asking for Full while the result holds a
  // Patch leaves this list empty, so the loop below does nothing and the answer is
  // "agent.update.noUpdate".
  std::vector<std::string> targets;
  if (const auto* full = std::get_if<patch::UpdateCheckResult::Full>(&result.value);
      full && kind == patch::UpdateKind::Full) {
    targets = full->manual_links;
  } else if (const auto* offered = std::get_if<patch::UpdateCheckResult::Patch>(&result.value);
             offered && kind == patch::UpdateKind::Patch) {
    for (const auto& candidate : offered->candidates) targets.push_back(candidate.target);
  }
  // Only the first base: a relative target signed elsewhere would be a second, different link.
  const std::string base = check.bases.empty() ? std::string() : check.bases.front();
  // A target that yields no usable URL is passed over without an error, so a bad entry does not
  // block a good one after it. Given two URLs with the paths "/builds/" and "/builds/a.bin", the
  // first is dropped for its closing slash and the second is returned whole.
  for (const std::string& target : targets) {
    std::optional<support::Url> url;
    // An absolute URL is used as it stands, without signing. Signing takes the current time, so a
    // relative target gets its link at the moment of the call.
    if (patch::is_http_url(target)) {
      if (auto parsed = support::Url::parse(target)) url = std::move(*parsed);
    } else if (auto signed_url =
                   patch::signed_update_url(base, target, check.signing_secret, std::chrono::system_clock::now())) {
      url = std::move(*signed_url);
    }
    if (!url) continue;
    const std::string& path = url->path();
    // The link must name a file.
    if (path.empty() || path.back() == '/') continue;
    return url->href();
  }
  return support::agent_failure("agent.update.noUpdate");
}

CommandResult apply_runtime_update(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                   const UpdateCommandSetup& setup) {
  desktop::DesktopUpdateShell update_shell(shell);
  auto services = patch_services(update_shell, *state, setup);
  // The lock is not taken here but travels inside the services. The install from a file differs
  // because it must already hold the lock when its dialog opens.
  return version_answer(update::update_runtime_patch(services));
}

CommandResult install_runtime_patch_from_file(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                              const UpdateCommandSetup& setup) {
  // Held across the dialog: an update started while it is open is busy.
  auto held = state->update_lock.try_take();
  if (!held) return std::unexpected(held.error());
  auto picked = desktop::pick_patch_file_task(shell);
  // The dialog has three outcomes: an outer error means the pick itself failed, an empty inner
  // value means no file was chosen and answers null, and otherwise the double dereference below
  // reaches the file.
  if (!picked) return support::agent_failure("agent.update.localPatchReadFailed");
  if (!*picked) return nullptr;
  desktop::DesktopUpdateShell update_shell(shell);
  auto services = patch_services(update_shell, *state, setup);
  // `held` is a local of this function, so the lock is released only after the install has
  // returned. Passing it on spares the callee a second try_take, which would find the lock busy.
  return version_answer(update::install_local_patch_file(services, *held, **picked));
}

CommandResult download_full_update_package(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                           const UpdateCommandSetup& setup) {
  desktop::DesktopUpdateShell update_shell(shell);
  const auto& manager = *state->instance_manager;
  auto version = full_update::download_full_package(state->update_lock, update_shell, manager.data_dir(),
                                                    manager.runtime_dir(), state->downloaded_full_update, setup.full);
  if (!version) return std::unexpected(version.error());
  return *version;
}

CommandResult install_full_update(shell::Shell& shell, const std::shared_ptr<desktop::DesktopState>& state,
                                  const UpdateCommandSetup& setup) {
  desktop::DesktopUpdateShell update_shell(shell);
  // Works on the slot that download_full_update_package was given. `setup.installer` is
  // dereferenced, so a setup with a null starter must not get here.
  auto installed =
      full_update::install_full_package(state->update_lock, *state->instance_manager, *state->network_manager,
                                        state->downloaded_full_update, update_shell, *setup.installer, setup.full.key);
  if (!installed) return std::unexpected(installed.error());
  return nullptr;
}

ReadResult<patch::UpdateKind> arg::UpdateKind::read(const CallView& view) const {
  auto value = required_member(view, key);
  if (!value) return std::unexpected(value.error());
  // Only the two texts: the kind reader also takes an object naming one ({"patch": null}).
  if (!value->get().is_string()) {
    return std::unexpected(argument_refusal(
        key, view.call.name, fmt::format("invalid type: {}, expected \"patch\" or \"full\"", value->get().type_name())));
  }
  auto kind = patch::read_update_kind(value->get());
  if (!kind) return std::unexpected(argument_refusal(key, view.call.name, kind.error().display()));
  return *kind;
}

}  // namespace vandrelix::commands
