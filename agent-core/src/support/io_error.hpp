// Operating-system errors as values: an errno wrapped in std::error_code, and its display text
// for diagnostic lines ("Permission denied (os error 13)").
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace vandrelix::support {

inline std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }
inline std::error_code last_errno() { return errno_code(errno); }

std::string describe_io_error(const std::error_code& error);

// The kinds the callers map to their keys.
bool is_permission_denied(const std::error_code& error);  // EACCES, EPERM
bool is_read_only_fs(const std::error_code& error);       // EROFS
bool is_not_found(const std::error_code& error);          // ENOENT, ENOTDIR

}  // namespace vandrelix::support
