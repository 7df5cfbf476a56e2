/*
 * Chooses the openers afresh on each call and hands them out by value.
 */
#include "desktop/shell_openers.hpp"

namespace vandrelix::desktop {

platform::Openers shell_openers(const shell::Shell& shell) {
  if (auto managed = shell.state<platform::Openers>()) return *managed;
  return platform::Openers::from_process();
}

}  // namespace vandrelix::desktop
