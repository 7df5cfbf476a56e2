/*
 * Turns a std::error_code into display text and sorts it into a few kinds; the predicates compare
 * with portable std::errc conditions, so a system errno matches through its category's own
 * mapping.
 */
#include "support/io_error.hpp"

#include <fmt/format.h>

namespace vandrelix::support {

std::string describe_io_error(const std::error_code& error) {
  // The number is added for system codes alone, since values of another category are not errno
  // numbers.
  if (error.category() == std::system_category()) {
    return fmt::format("{} (os error {})", error.message(), error.value());
  }
  return error.message();
}

bool is_permission_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

bool is_read_only_fs(const std::error_code& error) { return error == std::errc::read_only_file_system; }

bool is_not_found(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

}  // namespace vandrelix::support
