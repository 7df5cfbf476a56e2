// The entry of the desktop program `vandrelix`: start-up, the single-instance guard, the shell's
// build and its event loop. Answers the process's exit status: 101 for a fatal start-up, 0 for a
// second start handed over to the running copy, else the code the event loop ended with.
#pragma once

#include <string>
#include <vector>

namespace vandrelix::desktop {

int desktop_main(std::vector<std::string> arguments);

}  // namespace vandrelix::desktop
