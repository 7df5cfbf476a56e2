/*
 * Checks how map_save_error sorts the error of a failed save: ENOSPC and EDQUOT become the disk
 * full message, and the other codes tried become the general save failure.
 */
#include "full_update/save_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using vandrelix::full_update::map_save_error;

TEST(SaveError, OnlyAFullDiskOrQuotaIsDiskFull) {
  struct Case {
    std::error_code error;
    const char* key;
  };
  // An error code carries its category, so the same number is tried in more than one. EFBIG is a
  // limit on one file's size, not a lack of space.
  const Case cases[] = {
      {std::error_code(ENOSPC, std::system_category()), "agent.update.diskFull"},
      {std::error_code(EDQUOT, std::system_category()), "agent.update.diskFull"},
      // std::filesystem reports in the generic category.
      {std::make_error_code(std::errc::no_space_on_device), "agent.update.diskFull"},
      {std::error_code(EDQUOT, std::generic_category()), "agent.update.diskFull"},
      {std::error_code(EACCES, std::system_category()), "agent.update.saveFailed"},
      {std::error_code(EROFS, std::system_category()), "agent.update.saveFailed"},
      {std::error_code(EIO, std::system_category()), "agent.update.saveFailed"},
      {std::error_code(EFBIG, std::system_category()), "agent.update.saveFailed"},
      // Another category's value 28 is not ENOSPC.
      {std::error_code(ENOSPC, std::iostream_category()), "agent.update.saveFailed"},
  };
  // A failing row prints its error's own text, which tells the rows apart.
  for (const auto& c : cases) EXPECT_EQ(map_save_error(c.error).key(), c.key) << c.error.message();
}

}  // namespace
