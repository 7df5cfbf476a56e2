// How an install starts the package: the seam `InstallerStarter` (start a program detached and
// unwaited, telling a start that needs elevation apart from every other failure), the starter of
// this platform, the argument vector of the elevated start through PowerShell, and the start
// itself that goes that way only when it must.
#pragma once

#include "support/agent_error.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vandrelix::full_update {

namespace fs = std::filesystem;

enum class InstallerStartFailure {
  // The system refused because the program must run elevated; the install then goes through
  // PowerShell.
  ElevationRequired,
  Other,
};

struct InstallerStartError {
  InstallerStartFailure kind;
  std::error_code error;
};

class InstallerStarter {
 public:
  virtual ~InstallerStarter() = default;
  // Starts `program` with `args` (each its own argument, passed unchanged) in a process group and
  // session of its own, without waiting for it.
  virtual std::expected<void, InstallerStartError> start_detached(const fs::path& program,
                                                                  const std::vector<std::string>& args) = 0;
};

// Starts through the platform's detached process start. No start here ever needs elevation, so
// every failure is `Other`.
class DetachedInstallerStarter final : public InstallerStarter {
 public:
  std::expected<void, InstallerStartError> start_detached(const fs::path& program,
                                                          const std::vector<std::string>& args) override;
};

inline constexpr std::string_view powershell_program = "powershell.exe";

// "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command" and
// "Start-Process -FilePath '{path}' -Verb RunAs", the path with every character PowerShell reads
// as a single quote doubled, so the quoted string ends exactly where the path does.
std::vector<std::string> powershell_elevated_start_arguments(const fs::path& package);

// Starts the package itself, and through PowerShell's elevated start only when the system asks for
// elevation; a start that fails either way is "agent.update.fullOpenFailed".
support::AgentResult<void> start_installer(InstallerStarter& starter, const fs::path& package);

}  // namespace vandrelix::full_update
