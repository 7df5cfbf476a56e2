/*
 * Guards one optional record with a mutex, so a reader gets a whole record or none, never a mix.
 */
#include "full_update/downloaded_update.hpp"

#include <utility>

namespace vandrelix::full_update {

void DownloadedUpdateSlot::replace(DownloadedFullUpdate record) {
  std::lock_guard lock(mutex_);
  record_ = std::move(record);
}

std::optional<DownloadedFullUpdate> DownloadedUpdateSlot::copy() const {
  std::lock_guard lock(mutex_);
  return record_;
}

}  // namespace vandrelix::full_update
