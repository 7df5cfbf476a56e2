// What the full update reaches of the desktop shell: the progress steps, the runtime session
// windows and the exit road. The desktop implements it; tests record the calls. Every call
// returns nothing: the shell drops its own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vandrelix::full_update {

class FullUpdateShell {
 public:
  virtual ~FullUpdateShell() = default;

  // One "runtime-update-progress" event with the key's message and the percent (0 to 100) or null.
  virtual void emit_update_progress(std::string_view key, std::optional<std::uint8_t> percent) = 0;

  // Closes the window "runtime-{instance_id}" when it is open.
  virtual void close_runtime_window(std::string_view instance_id) = 0;

  // Sets the process-wide exit flag with release order, so the exit road lets this exit pass
  // without stopping the instances a second time, then asks the shell to exit with code 0.
  virtual void request_exit() = 0;
};

}  // namespace vandrelix::full_update
