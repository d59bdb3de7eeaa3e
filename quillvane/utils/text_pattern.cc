#include "quillvane/utils/text_pattern.h"

#include <glib.h>

#include <memory>

namespace qv {

namespace {

struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, GFreeDeleter>;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, ErrorDeleter>;

}  // namespace

std::string validUtf8(std::string_view text) {
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::string(text);
  OwnedText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return std::string(valid.get());
}

// Short texts (most log lines) are matched by the interpreter: compiling
// every pattern to machine code at the first log line would keep PCRE's JIT
// compiler and the code it writes resident for the process's life (some
// 0.25 MB); a long text, where the interpreter is many times slower, gets it.
TextPattern::TextPattern(std::string_view pattern, Case letterCase)
    : pattern_(pattern), flags_(G_REGEX_NEWLINE_ANYCRLF | (letterCase == Case::ignored ? G_REGEX_CASELESS : 0)) {
  GError* raw_error = nullptr;
  regex_ = g_regex_new(pattern_.c_str(), static_cast<GRegexCompileFlags>(flags_), static_cast<GRegexMatchFlags>(0),
                       &raw_error);
  OwnedError error(raw_error);
  if (regex_ == nullptr) {
    throw std::invalid_argument("The pattern " + pattern_ + " does not compile: " +
                                (error ? error->message : "unknown error"));
  }
}

TextPattern::~TextPattern() {
  g_regex_unref(regex_);
  if (compiled_ != nullptr) g_regex_unref(compiled_);
}

const GRegex* TextPattern::regexFor(const std::string& subject) const {
  if (subject.size() < kCompiledFrom) return regex_;
  // It compiled without the flag above, so it compiles with it.
  std::call_once(compile_, [this] {
    compiled_ = g_regex_new(pattern_.c_str(), static_cast<GRegexCompileFlags>(flags_ | G_REGEX_OPTIMIZE),
                            static_cast<GRegexMatchFlags>(0), nullptr);
  });
  return compiled_ != nullptr ? compiled_ : regex_;
}

bool TextPattern::matches(std::string_view text) const {
  const std::string subject = validUtf8(text);
  GError* raw_error = nullptr;
  const bool found = g_regex_match_full(regexFor(subject), subject.data(), static_cast<gssize>(subject.size()), 0,
                                        static_cast<GRegexMatchFlags>(0), nullptr, &raw_error);
  OwnedError error(raw_error);
  if (error) throw TextPatternError(error->message);
  return found;
}

std::string TextPattern::replaceAll(std::string_view text, std::string_view replacement) const {
  const std::string subject = validUtf8(text);
  GError* raw_error = nullptr;
  OwnedText replaced(g_regex_replace(regexFor(subject), subject.data(), static_cast<gssize>(subject.size()), 0,
                                     std::string(replacement).c_str(), static_cast<GRegexMatchFlags>(0),
                                     &raw_error));
  OwnedError error(raw_error);
  if (error || !replaced) throw TextPatternError(error ? error->message : "The replacement failed.");
  return std::string(replaced.get());
}

}  // namespace qv
