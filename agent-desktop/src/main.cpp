/*
 * Hands the arguments, program name included, to desktop_main and returns its status.
 */
#include "desktop/desktop_main.hpp"

int main(int argc, char** argv) { return vandrelix::desktop::desktop_main({argv, argv + argc}); }
