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

TextPattern::TextPattern(std::string_view pattern, Case letterCase) {
  int flags = G_REGEX_OPTIMIZE | G_REGEX_NEWLINE_ANYCRLF;
  if (letterCase == Case::ignored) flags |= G_REGEX_CASELESS;
  GError* raw_error = nullptr;
  regex_ = g_regex_new(std::string(pattern).c_str(), static_cast<GRegexCompileFlags>(flags),
                       static_cast<GRegexMatchFlags>(0), &raw_error);
  OwnedError error(raw_error);
  if (regex_ == nullptr) {
    throw std::invalid_argument("The pattern " + std::string(pattern) + " does not compile: " +
                                (error ? error->message : "unknown error"));
  }
}

TextPattern::~TextPattern() { g_regex_unref(regex_); }

bool TextPattern::matches(std::string_view text) const {
  const std::string subject = validUtf8(text);
  GError* raw_error = nullptr;
  const bool found = g_regex_match_full(regex_, subject.data(), static_cast<gssize>(subject.size()), 0,
                                        static_cast<GRegexMatchFlags>(0), nullptr, &raw_error);
  OwnedError error(raw_error);
  if (error) throw TextPatternError(error->message);
  return found;
}

std::string TextPattern::replaceAll(std::string_view text, std::string_view replacement) const {
  const std::string subject = validUtf8(text);
  GError* raw_error = nullptr;
  OwnedText replaced(g_regex_replace(regex_, subject.data(), static_cast<gssize>(subject.size()), 0,
                                     std::string(replacement).c_str(), static_cast<GRegexMatchFlags>(0),
                                     &raw_error));
  OwnedError error(raw_error);
  if (error || !replaced) throw TextPatternError(error ? error->message : "The replacement failed.");
  return std::string(replaced.get());
}

}  // namespace qv
