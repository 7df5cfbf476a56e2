/*
 * Builds the desktop's state, handlers and application context, ending at the first failure with
 * one message. The data folder comes first because both managers are built on it. The instance
 * manager precedes the network manager, which needs its access token; both then move into the
 * shared state that the registrations carry. The application context is produced last, on a thread
 * with a stack of its own size.
 */
#include "desktop/startup.hpp"

#include "desktop/app_context.hpp"
#include "desktop/command_handler.hpp"
#include "desktop/native_dialogs.hpp"
#include "desktop/setup.hpp"
#include "desktop/window_helpers.hpp"
#include "instances/registry.hpp"
#include "network/network_manager.hpp"
#include "paths/data_dir.hpp"
#include "paths/path_form.hpp"
#include "platform/secret_protection.hpp"
#include "support/diagnostics.hpp"
#include "support/io_error.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vandrelix::desktop {

namespace fs = std::filesystem;

namespace {

// 8 * 1024 * 1024 = 8388608 bytes. The error text for a thread that cannot start names this size
// too, so the two change together.
constexpr std::size_t app_context_stack_bytes = 8 * 1024 * 1024;

FatalStop stop_with(std::string_view message, std::string_view error) {
  return {fmt::format("{}: {}", message, error)};
}

// The runtime folder only when it is what the XDG rules promise: a folder of this user with mode
// 0700. In one that others can write to, their planted socket or held lock file would make this
// start fail or wait for ever. A folder that is named but missing (a stale session variable) must
// not stop the start either: the data folder serves then.
fs::path instance_guard_dir(const support::Environment& env, const fs::path& data_dir) {
  auto runtime = env.get("XDG_RUNTIME_DIR");
  if (!runtime || !paths::is_absolute_path(*runtime)) return data_dir;
  struct stat st {};
  if (::stat(runtime->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return data_dir;
  // All nine permission bits must match: 0755 falls back to the data folder, and so does the
  // stricter 0500. The mask leaves out the set-ID and sticky bits.
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) return data_dir;
  return *runtime;
}

}  // namespace

// Returns the exit status without ending the process, which is left to the caller.
int report_fatal_stop(const FatalStop& stop) {
  support::diagnostic(stop.message);
  return fatal_exit_status;
}

std::expected<DesktopStart, FatalStop> start_desktop(const StartupInputs& inputs) {
  const support::Environment& env = inputs.environment;
  auto data_dir = paths::resolve_data_dir(env);
  if (!data_dir) return std::unexpected(FatalStop{data_dir.error().message});
  fs::path runtime_dir = paths::runtime_dir(*data_dir);

  // The token, the registry and its checks.
  auto instances = manager::RuntimeInstanceManager::build(*data_dir, env, {}, {}, inputs.program_dir);
  if (!instances) {
    return std::unexpected(
        stop_with("failed to initialize the local Vandrelix Runtime instances", instances.error().diagnostic_form()));
  }

  network::NetworkManager::Options network_options;
  network_options.protection_key_file = platform::SecretProtector::default_key_file(env);
  // Needs the token while `instances` still owns its manager, so this has to stay ahead of the
  // move into the state below.
  auto network =
      network::create_network_manager(*data_dir, runtime_dir, (*instances)->access_token(), network_options);
  if (!network) {
    return std::unexpected(
        stop_with("failed to initialize the machine-wide network manager", network.error().diagnostic_form()));
  }

  auto preferences = std::make_shared<instances::PreferencesStore>(*data_dir);
  // Both managers are moved from here, so nothing after this line may reach them through `network`
  // or `instances`.
  auto state = std::make_shared<DesktopState>(std::shared_ptr<network::NetworkManager>(std::move(*network)),
                                              std::move(preferences), std::move(*instances));

  DesktopRegistrations registrations{std::move(state), instance_guard_dir(env, *data_dir), {}};
  register_command_handler(registrations.handlers);
  registrations.handlers.setup = setup_desktop_app;
  registrations.handlers.window_events = on_window_event;
  registrations.handlers.dialogs = on_page_dialog;

  auto context = produce_app_context();
  if (!context) return std::unexpected(context.error());
  return DesktopStart{*data_dir, std::move(registrations), std::move(*context)};
}

std::expected<shell::AppContext, FatalStop> produce_app_context() {
  // Shared with the thread through a pointer to this frame, which stays valid because the function
  // joins before returning. An empty `context` marks failure.
  struct Work {
    std::optional<shell::AppContext> context;
    std::string failure;
  } work;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, app_context_stack_bytes);
  pthread_t thread;
  // `std::thread` offers no way to choose a stack size, hence the pthread call. The lambda
  // captures nothing, which lets it convert to the plain function pointer wanted here; `work`
  // travels as the argument.
  int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* work = static_cast<Work*>(data);
        // An exception must not leave the thread's function, so its text is carried back to the
        // joining thread.
        try {
          work->context = generate_app_context();
        } catch (const std::exception& error) {
          work->failure = error.what();
        }
        return nullptr;
      },
      &work);
  // The attributes matter only for the creation, so they are released whether or not the thread
  // started.
  pthread_attr_destroy(&attributes);
  // `pthread_create` returns the error number itself and does not set `errno`, so that returned
  // value is the one described.
  if (started != 0) {
    return std::unexpected(stop_with("unable to create thread with 8MiB stack",
                                     support::describe_io_error(support::errno_code(started))));
  }
  // Both fields of `work` may be read only after this join, which orders the thread's writes
  // before the reads.
  pthread_join(thread, nullptr);
  if (!work.context) return std::unexpected(stop_with("failed to produce the application context", work.failure));
  return std::move(*work.context);
}

}  // namespace vandrelix::desktop
