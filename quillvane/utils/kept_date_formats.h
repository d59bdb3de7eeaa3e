// ICU date formats kept for reuse. A pattern generator costs a millisecond and
// a few hundred kB, a format a good part of a millisecond, and neither may be
// shared between threads: each thread keeps one of each per locale, kind and
// pattern, built the first time it is asked for.
#pragma once

#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>

namespace qv {

enum class KeptFormatKind {
  skeleton,        // a skeleton ("yMMMMd"), fields read as UTC
  pattern,         // a literal pattern ("HH:mm"), fields read as UTC
  parsing,         // a skeleton for reading typed text, UTC, plain blanks
  zonedSkeleton,   // a skeleton whose caller sets the zone before each use
  zonedPattern,    // a literal pattern whose caller sets the zone before each use
};

// The default locale's format for `spec`; a change of the default locale
// (tests, a start that sets it late) gets formats of its own.
icu::SimpleDateFormat& keptDateFormat(const char* spec, KeptFormatKind kind);

// The default locale's pattern generator, kept the same way.
icu::DateTimePatternGenerator& keptPatternGenerator();

// Plain blanks where the locale's patterns may have no-break ones, as typed
// text has.
void plainBlanks(icu::UnicodeString& text);

}  // namespace qv
