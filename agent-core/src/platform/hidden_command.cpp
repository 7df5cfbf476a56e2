#include "platform/hidden_command.hpp"

#include <poll.h>

#include <thread>

#include "platform/process.hpp"
#include "support/text.hpp"

namespace vandrelix::platform {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The child was not waited for in time: it runs on by itself and is reaped when it ends.
void reap_in_background(ChildProcess child) {
  std::thread([child = std::move(child)]() mutable { (void)child.wait(); }).detach();
}

}  // namespace

std::optional<std::string> run_hidden_command(const std::string& program, const std::vector<std::string>& args,
                                              const support::Environment& env, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::vector<std::string> entries;
  for (const auto& [name, value] : env.all()) entries.push_back(name + "=" + value);
  // A bare name is looked up in the PATH of `env`, never in a relative folder of it.
  auto child = spawn_process({program, args, {}, std::move(entries), StdoutMode::pipe});
  if (!child) return std::nullopt;
  child->close_stdin();

  // Both pipes are drained together, so a program that fills its error pipe cannot stall.
  FileDescriptor out = child->take_stdout();
  FileDescriptor err = child->take_stderr();
  std::string output;
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  int open_pipes = 2;
  char buffer[8192];
  while (open_pipes > 0) {
    int left = remaining_ms(deadline);
    if (left == 0) break;
    int ready = ::poll(fds, 2, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto n = read_some(i == 0 ? out : err, buffer);
      if (!n || *n == 0) {
        fds[i].fd = -1;
        --open_pipes;
      } else if (i == 0) {
        output.append(buffer, *n);
      }
    }
  }

  std::optional<int> code;
  if (open_pipes == 0) {
    if (auto ended = child->wait_for(std::chrono::milliseconds(remaining_ms(deadline))); ended) code = *ended;
  }
  if (!code) {
    reap_in_background(std::move(*child));
    return std::nullopt;
  }
  if (*code != 0) return std::nullopt;
  return support::decode_utf8_lossy(output);
}

}  // namespace vandrelix::platform
