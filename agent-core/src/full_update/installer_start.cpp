#include "full_update/installer_start.hpp"

#include "platform/detached_process.hpp"

namespace vandrelix::full_update {

namespace {

// PowerShell ends a single-quoted string at the apostrophe and at U+2018 to U+201B alike (UTF-8
// E2 80 98 to E2 80 9B); inside the string each of them stands for itself only when doubled.
// The bytes are scanned as they are: E2 never continues another sequence, and a path that is not
// valid UTF-8 keeps every other byte unchanged.
std::string quote_for_powershell_single_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
      continue;
    }
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string_view quote = text.substr(i, 3);
      out.append(quote).append(quote);
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace

support::AgentResult<void> start_installer(InstallerStarter& starter, const fs::path& package) {
  auto started = starter.start_detached(package, {});
  if (!started && started.error().kind == InstallerStartFailure::ElevationRequired) {
    started = starter.start_detached(fs::path(std::string(powershell_program)),
                                     powershell_elevated_start_arguments(package));
  }
  if (!started) return support::agent_failure("agent.update.fullOpenFailed");
  return {};
}

std::vector<std::string> powershell_elevated_start_arguments(const fs::path& package) {
  return {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
          "Start-Process -FilePath '" + quote_for_powershell_single_quotes(package.native()) + "' -Verb RunAs"};
}

std::expected<void, InstallerStartError> DetachedInstallerStarter::start_detached(
    const fs::path& program, const std::vector<std::string>& args) {
  auto started = platform::start_detached_process(program.native(), args);
  if (!started) return std::unexpected(InstallerStartError{InstallerStartFailure::Other, started.error()});
  return {};
}

}  // namespace vandrelix::full_update
