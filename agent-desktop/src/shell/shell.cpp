/*
 * Implements the one-shot answer of a page call, with the shell's common error texts and the
 * default refusal of file dialogs. A non-null channel_ means the call is still open.
 */
#include "shell/shell.hpp"

#include <fmt/format.h>

namespace vandrelix::shell {

Responder::Responder(std::unique_ptr<AnswerChannel> channel, std::string command)
    : channel_(std::move(channel)), command_(std::move(command)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // Assigning over an open call would lose it, so that call is rejected first, under its own
    // command name.
    if (channel_) reject(fmt::format("Command {} ended without an answer", command_));
    channel_ = std::move(other.channel_);
    command_ = std::move(other.command_);
  }
  return *this;
}

Responder::~Responder() {
  if (channel_) reject(fmt::format("Command {} ended without an answer", command_));
}

void Responder::resolve(std::string json_text) {
  if (!channel_) return;
  // Emptying channel_ before answering makes a second resolve or reject, or the destructor, do
  // nothing.
  auto channel = std::move(channel_);
  channel->resolve(std::move(json_text));
}

void Responder::reject(std::string text) {
  if (!channel_) return;
  auto channel = std::move(channel_);
  channel->reject(std::move(text));
}

ShellError stopped_error() { return {"the shell's event loop no longer runs"}; }

ShellError no_window_error(std::string_view label) {
  return {fmt::format("no window labelled {}", label)};
}

}  // namespace vandrelix::shell

namespace vandrelix::shell {

ShellResult<FileDialogPaths> Shell::show_file_dialog(const FileDialogPlan&) {
  return std::unexpected(ShellError{"this shell shows no file dialogs"});
}

}  // namespace vandrelix::shell
