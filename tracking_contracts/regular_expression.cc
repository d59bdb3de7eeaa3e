#include "tracking_contracts/regular_expression.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <utility>

#include "tracking_contracts/ecmascript_pattern.h"

namespace qv::tracking {
namespace {

constexpr std::uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF |
    // ECMAScript forms: \uhhhh and \xhh escapes, a back reference to an unset
    // group matching the empty text, "$" only at the very end, "[^]" as any
    // character and "[]" as nothing.
    PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS |
    // \C could split a UTF-8 character.
    PCRE2_NEVER_BACKSLASH_C;

// A translated ECMAScript pattern spells every character out and carries
// its own ECMAScript classes, so it needs none of the options above but
// the two about matching.
constexpr std::uint32_t kTranslatedCompileOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF |
                                                    PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY |
                                                    PCRE2_NEVER_BACKSLASH_C;

struct CompileContext {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  CompileContext() { pcre2_set_newline(context, PCRE2_NEWLINE_ANY); }
  ~CompileContext() { pcre2_compile_context_free(context); }
};

struct MatchContext {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  MatchContext() {
    pcre2_set_match_limit(context, RegularExpression::kMatchLimit);
    pcre2_set_depth_limit(context, RegularExpression::kDepthLimit);
    pcre2_set_heap_limit(context, RegularExpression::kHeapLimitKibibytes);
  }
  ~MatchContext() { pcre2_match_context_free(context); }
};

// Only read after construction, so one instance serves every thread.
pcre2_compile_context* compileContext() {
  static const CompileContext instance;
  return instance.context;
}

pcre2_match_context* matchContext() {
  static const MatchContext instance;
  return instance.context;
}

std::string errorText(int code) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return "unknown error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (data == nullptr) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

}  // namespace

struct RegularExpression::Compiled {
  pcre2_code* code = nullptr;
  mutable std::atomic<bool> limitReported{false};
  ~Compiled() { pcre2_code_free(code); }
};

InvalidRegularExpressionError::InvalidRegularExpressionError(std::string source, std::string reason,
                                                             std::size_t offset)
    : FormatError("Invalid regular expression \"" + source + "\": " + reason + " at offset " +
                  std::to_string(offset) + "."),
      source_(std::move(source)),
      reason_(std::move(reason)),
      offset_(offset) {}

RegularExpression::RegularExpression(std::string source)
    : RegularExpression(source, source, kCompileOptions) {}

RegularExpression RegularExpression::ecmaScript(std::string source) {
  const std::string translated = translateEcmaScriptPattern(source);
  return RegularExpression(std::move(source), translated, kTranslatedCompileOptions);
}

RegularExpression::RegularExpression(std::string source, const std::string& compiledSource, std::uint32_t options)
    : source_(std::move(source)) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_shared<Compiled>();
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiledSource.data()), compiledSource.size(), options,
                                 &error, &offset, compileContext());
  if (compiled->code == nullptr) {
    // The offset of a translated pattern points into the translation.
    if (compiledSource != source_) offset = 0;
    throw InvalidRegularExpressionError(source_, errorText(error), offset);
  }
  compiled_ = std::move(compiled);
}

bool RegularExpression::search(std::string_view text) const {
  return searchWithinLimits(text) == SearchOutcome::match;
}

RegularExpression::SearchOutcome RegularExpression::searchWithinLimits(std::string_view text) const {
  MatchData match(compiled_->code);
  const int result = matchAt(text, 0, match.data);
  if (result > 0) return SearchOutcome::match;
  if (result == PCRE2_ERROR_NOMATCH || result == PCRE2_ERROR_PARTIAL) return SearchOutcome::noMatch;
  // The match, depth or heap limit, or no memory for the search: it gave up.
  return SearchOutcome::limitExceeded;
}

bool RegularExpression::firstLimitReport() const { return !compiled_->limitReported.exchange(true); }

int RegularExpression::matchAt(std::string_view text, std::size_t from, pcre2_real_match_data_8* data) const {
  return pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data,
                     matchContext());
}

std::optional<RegexMatch> RegularExpression::firstMatch(std::string_view text, std::size_t from) const {
  MatchData match(compiled_->code);
  return matchFrom(text, from, match.data);
}

std::optional<RegexMatch> RegularExpression::matchFrom(std::string_view text, std::size_t from,
                                                       pcre2_real_match_data_8* data) const {
  if (from > text.size()) return std::nullopt;
  int result = matchAt(text, from, data);
  // No match, an exceeded limit and any other failure of the search all
  // leave the subject unmatched.
  if (result <= 0) return std::nullopt;
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
  std::uint32_t pairs = pcre2_get_ovector_count(data);
  RegexMatch found;
  found.begin = offsets[0];
  found.end = offsets[1];
  for (std::uint32_t group = 0; group < pairs; ++group) {
    PCRE2_SIZE begin = offsets[2 * group];
    PCRE2_SIZE end = offsets[2 * group + 1];
    if (group >= static_cast<std::uint32_t>(result) || begin == PCRE2_UNSET) {
      found.groups.emplace_back(std::nullopt);
    } else {
      found.groups.emplace_back(std::string(text.substr(begin, end - begin)));
    }
  }
  return found;
}

std::vector<RegexMatch> RegularExpression::allMatches(std::string_view text) const {
  std::vector<RegexMatch> matches;
  // One match block serves the whole scan, with the frames it grew.
  MatchData data(compiled_->code);
  std::size_t from = 0;
  while (from <= text.size()) {
    std::optional<RegexMatch> match = matchFrom(text, from, data.data);
    if (!match) break;
    std::size_t next = match->end;
    if (match->end == match->begin) {
      // An empty match moves on by one whole character.
      next = match->end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    }
    matches.push_back(std::move(*match));
    from = next;
  }
  return matches;
}

}  // namespace qv::tracking
