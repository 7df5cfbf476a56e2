// The openers the desktop hands folders, links and files to: the ones the shell manages (tests
// manage their own, whose programs are recording fakes), else ours over this process's PATH.
#pragma once

#include "platform/opener.hpp"
#include "shell/shell.hpp"

namespace vandrelix::desktop {

platform::Openers shell_openers(const shell::Shell& shell);

}  // namespace vandrelix::desktop
