// The diagnostic log on standard error. Every line goes out in one write, so lines of different
// threads never interleave. Tests replace the sink to read what was written.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelix::support {

using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes one line (a line feed is added). A failed write is not reported.
void diagnostic(std::string_view line);

// Writes a block of several lines in one write; the text is written as given.
void diagnostic_block(std::string_view text);

// Text that a page or a file name brings into a line (a path as given): control characters as
// "\n", "\r", "\t" or "\xHH" and the backslash doubled, so the text can neither end the line
// nor forge another after it.
std::string escape_control_characters(std::string_view text);

// Replaces the sink for the life of this object; lines are collected in order.
class DiagnosticCapture {
 public:
  DiagnosticCapture();
  ~DiagnosticCapture();
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

  std::vector<std::string> lines() const;
  // All that was written, joined as it would stand on standard error.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  DiagnosticSink previous_;
};

}  // namespace vandrelix::support
