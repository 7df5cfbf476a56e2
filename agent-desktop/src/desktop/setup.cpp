#include "desktop/setup.hpp"

namespace vandrelix::desktop {

shell::ShellResult<void> setup_desktop_app(shell::Shell&) { return {}; }

}  // namespace vandrelix::desktop
