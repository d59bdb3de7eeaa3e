#include "quillvane/utils/kept_date_formats.h"

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace qv {
namespace {

icu::UnicodeString bestPattern(const char* skeleton) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString pattern = keptPatternGenerator().getBestPattern(icu::UnicodeString(skeleton), status);
  if (U_FAILURE(status)) throw std::runtime_error("Could not create a date format.");
  return pattern;
}

std::unique_ptr<icu::SimpleDateFormat> makeFormat(const char* spec, KeptFormatKind kind) {
  const bool literal = kind == KeptFormatKind::pattern || kind == KeptFormatKind::zonedPattern;
  icu::UnicodeString pattern = literal ? icu::UnicodeString(spec) : bestPattern(spec);
  if (kind == KeptFormatKind::parsing) plainBlanks(pattern);
  UErrorCode status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(pattern, icu::Locale::getDefault(), status);
  if (U_FAILURE(status)) throw std::runtime_error("Could not create a date format.");
  // Days and clock times without a zone are formatted as UTC fields.
  if (kind != KeptFormatKind::zonedSkeleton && kind != KeptFormatKind::zonedPattern) {
    format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  }
  return format;
}

}  // namespace

void plainBlanks(icu::UnicodeString& text) {
  text.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x202F)), icu::UnicodeString(" "));
  text.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x00A0)), icu::UnicodeString(" "));
}

icu::DateTimePatternGenerator& keptPatternGenerator() {
  thread_local std::string builtFor;
  thread_local std::unique_ptr<icu::DateTimePatternGenerator> generator;
  const icu::Locale& locale = icu::Locale::getDefault();
  if (!generator || builtFor != locale.getName()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> made(icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) throw std::runtime_error("Could not load the date patterns of the locale.");
    generator = std::move(made);
    builtFor = locale.getName();
  }
  return *generator;
}

icu::SimpleDateFormat& keptDateFormat(const char* spec, KeptFormatKind kind) {
  thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>, std::less<>> formats;
  std::string key = icu::Locale::getDefault().getName();
  key += '|';
  key += static_cast<char>('0' + static_cast<int>(kind));
  key += '|';
  key += spec;
  auto found = formats.find(key);
  if (found != formats.end()) return *found->second;
  std::unique_ptr<icu::SimpleDateFormat> made = makeFormat(spec, kind);
  return *formats.emplace(std::move(key), std::move(made)).first->second;
}

}  // namespace qv
