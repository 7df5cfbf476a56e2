/*
 * Turns update steps and download byte counts into progress events for the shell, dropping repeats
 * of the same percent.
 */
#include "patch/update_shell.hpp"

#include <limits>

#include "support/agent_error.hpp"

namespace vandrelix::patch {

void emit_update_progress(UpdateShell& shell, std::string_view key, std::optional<std::uint8_t> percent) {
  shell.emit_progress_event({support::make_agent_error(key).text(), percent, std::nullopt, std::nullopt});
}

void emit_download_progress(UpdateShell& shell, std::atomic<std::uint8_t>& last_percent, std::uint64_t received,
                            std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Saturates where received * 100 would overflow. The cap of 100 below covers a received count
  // above the total.
  std::uint64_t scaled = received > max / 100 ? max : received * 100;
  auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / *total, 100));
  // Storing and comparing in one atomic step lets just one of several simultaneous reports of a
  // new percent through.
  if (last_percent.exchange(percent) == percent) return;
  shell.emit_progress_event(
      {support::make_agent_error("agent.update.progress.downloading").text(), percent, received, total});
}

}  // namespace vandrelix::patch
