/*
 * Delivers diagnostic text to one process-wide sink, or to standard error while that sink is
 * empty. Both public writers pass through emit, which holds one mutex for the whole delivery. A
 * capture swaps the sink under the same mutex and puts the former one back when destroyed, so
 * nested captures must end in reverse order of creation.
 */
#include "support/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>

namespace vandrelix::support {

namespace {

void write_to_stderr(std::string_view text) {
  // A write may take only part of the text, so the loop sends the rest; an interrupted call is
  // repeated, and any other failure drops what is left.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex sink_mutex;
DiagnosticSink current_sink;  // empty: standard error

// The sink runs with the mutex held, so it must not log through these functions itself.
void emit(std::string_view text) {
  std::lock_guard lock(sink_mutex);
  if (current_sink) {
    current_sink(text);
  } else {
    write_to_stderr(text);
  }
}

}  // namespace

void diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  emit(text);
}

void diagnostic_block(std::string_view text) { emit(text); }

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Through a signed char, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

DiagnosticCapture::DiagnosticCapture() {
  std::lock_guard lock(sink_mutex);
  previous_ = std::move(current_sink);
  current_sink = [this](std::string_view text) {
    std::lock_guard own(mutex_);
    lines_.emplace_back(text);
  };
}

DiagnosticCapture::~DiagnosticCapture() {
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(previous_);
}

std::vector<std::string> DiagnosticCapture::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& text : lines_) {
    // A closing line feed adds no empty line, but a blank line inside counts: "a\n\nb\n" gives
    // "a", "" and "b".
    std::string_view rest = text;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      out.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return out;
}

std::string DiagnosticCapture::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& text : lines_) out += text;
  return out;
}

}  // namespace vandrelix::support
