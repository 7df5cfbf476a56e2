#include "desktop/update_progress.hpp"

namespace vandrelix::desktop {

namespace {

template <class T>
support::Json or_null(const std::optional<T>& value) {
  return value ? support::Json(*value) : support::Json(nullptr);
}

}  // namespace

support::Json update_progress_payload(const patch::UpdateProgress& progress) {
  // The shell's JSON writes members sorted by name, which is the payload's own order here:
  // message, percent, received, total.
  return support::Json{{"message", progress.message},
                       {"percent", or_null(progress.percent)},
                       {"received", or_null(progress.received)},
                       {"total", or_null(progress.total)}};
}

void emit_progress_event(shell::Shell& shell, const patch::UpdateProgress& progress) {
  (void)shell.emit(update_progress_event, update_progress_payload(progress));
}

}  // namespace vandrelix::desktop
