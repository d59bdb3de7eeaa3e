// A compiled regular expression (PCRE through GLib's GRegex) over UTF-8 text:
// test for a match, replace every match. Text that is not valid UTF-8 is
// first made valid (invalid bytes become U+FFFD), so a stray byte can never
// make a match fail. "." stops at CR and LF. Shareable between threads once
// built.
#pragma once

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

typedef struct _GRegex GRegex;

namespace qv {

// The engine gave up on a match (for example at its backtracking limit).
class TextPatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TextPattern {
 public:
  enum class Case { sensitive, ignored };

  // Throws std::invalid_argument for a pattern that does not compile.
  explicit TextPattern(std::string_view pattern, Case letterCase = Case::sensitive);
  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;
  ~TextPattern();

  bool matches(std::string_view text) const;
  // Every match, left to right and without overlap, becomes `replacement`, in
  // which \g<n> stands for group n. Throws TextPatternError.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

  // From this length on a text is matched by machine code compiled for the
  // pattern at its first such text; a shorter one by PCRE's interpreter.
  static constexpr std::size_t kCompiledFrom = 1024;

 private:
  const GRegex* regexFor(const std::string& subject) const;

  std::string pattern_;
  int flags_;
  GRegex* regex_;
  mutable std::once_flag compile_;
  mutable GRegex* compiled_ = nullptr;
};

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace qv
