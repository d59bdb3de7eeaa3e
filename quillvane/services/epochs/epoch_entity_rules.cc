#include "quillvane/services/epochs/epoch_entity_rules.h"

#include <algorithm>
#include <string_view>

#include "base/time/time_zone.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane_schema/dao/project_key.h"

namespace qv::epochs {
namespace {

bool needsQuoting(std::string_view value) {
  // find_first_of asks memchr once per character of the value.
  for (char c : value) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

void appendCsvField(std::string& out, std::string_view value) {
  if (!needsQuoting(value)) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendDigits(char*& out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out += width;
}

// "YYYY-MM-DD hh:mm:ss" in `zone` into `text`; its length. Written by hand:
// snprintf was a fifth of an export's formatting.
std::size_t localStamp(Instant at, const TimeZone& zone, char (&text)[20]) {
  const LocalDateTime f = toLocalDateTime(at, zone);
  char* out = text;
  appendDigits(out, f.year, 4);
  *out++ = '-';
  appendDigits(out, f.month, 2);
  *out++ = '-';
  appendDigits(out, f.day, 2);
  *out++ = ' ';
  appendDigits(out, f.hour, 2);
  *out++ = ':';
  appendDigits(out, f.minute, 2);
  *out++ = ':';
  appendDigits(out, f.second, 2);
  return static_cast<std::size_t>(out - text);
}

}  // namespace

EpochEntity emptyEpoch() {
  EpochEntity epoch;
  epoch.start = Instant::epoch();
  return epoch;
}

bool isEmpty(const EpochEntity& epoch) {
  return !epoch.id && epoch.start == Instant::epoch() && !epoch.end && epoch.title.empty() && epoch.body.empty() &&
         epoch.userId.empty();
}

Duration epochDuration(const EpochEntity& epoch, const Clock& clock) {
  std::optional<DateTime> end;
  if (epoch.end) end = DateTime::local(*epoch.end);
  return TimeUtils::duration(DateTime::local(epoch.start), end, false, clock);
}

bool isComplete(const EpochEntity& epoch, const Clock& clock) {
  return epoch.id && epoch.end && epochDuration(epoch, clock) > std::chrono::minutes(1);
}

Duration sumDurations(const std::vector<EpochEntity>& epochs, const Clock& clock) {
  Duration total{0};
  for (const EpochEntity& epoch : epochs) total += epochDuration(epoch, clock);
  return total;
}

std::optional<std::string> extractProjectKey(std::string_view title) { return schema::extractProjectKey(title); }

std::string canonicalizeProjectKey(std::string_view projectKey) { return schema::canonicalizeProjectKey(projectKey); }

std::optional<std::string> deriveProjectKeyCanonical(std::string_view title) {
  const std::optional<std::string> key = extractProjectKey(title);
  if (!key) return std::nullopt;
  return canonicalizeProjectKey(*key);
}

bool sameInstant(const std::optional<Instant>& a, const std::optional<Instant>& b) { return a == b; }

bool sameEpochEntity(const EpochEntity& a, const EpochEntity& b) {
  return a.id == b.id && a.start == b.start && sameInstant(a.end, b.end) && a.title == b.title && a.body == b.body &&
         a.category == b.category && a.projectKey == b.projectKey && a.projectKeyCanonical == b.projectKeyCanonical &&
         a.userId == b.userId && a.visibility == b.visibility && a.workspaceId == b.workspaceId &&
         a.isBillable == b.isBillable && a.isEncrypted == b.isEncrypted && a.encryptedPayload == b.encryptedPayload &&
         a.dekId == b.dekId && a.payloadHash == b.payloadHash;
}

std::string csvHeader() { return "id,start,end,title,body,duration,userId"; }

namespace {

void appendCsvRow(std::string& row, const EpochEntity& epoch, const Clock& clock, const TimeZone& zone) {
  char start[20];
  char end[20];
  const std::string_view startText(start, localStamp(epoch.start, zone, start));
  const std::string_view endText(end, epoch.end ? localStamp(*epoch.end, zone, end) : 0);
  const std::string duration = TimeUtils::formatDurationColon(epochDuration(epoch, clock));
  const std::string_view fields[] = {
      epoch.id ? std::string_view(*epoch.id) : std::string_view(), startText, endText, epoch.title, epoch.body,
      duration, epoch.userId,
  };
  for (const std::string_view& field : fields) {
    if (&field != &fields[0]) row += ',';
    appendCsvField(row, field);
  }
}

}  // namespace

std::string toCsvFormat(const EpochEntity& epoch, const Clock& clock) {
  std::string row;
  appendCsvRow(row, epoch, clock, TimeZone::local());
  return row;
}

std::string epochsToCsv(std::vector<EpochEntity> epochs, const Clock& clock) {
  // Sorted by reference: moving whole Epochs about was most of the sort.
  std::vector<const EpochEntity*> order;
  order.reserve(epochs.size());
  for (const EpochEntity& epoch : epochs) order.push_back(&epoch);
  std::stable_sort(order.begin(), order.end(),
                   [](const EpochEntity* a, const EpochEntity* b) { return a->start > b->start; });
  std::string document = csvHeader();
  document.reserve(document.size() + epochs.size() * 128);
  // One zone for the whole document: asking for the local zone reads the
  // environment each time, and the stamps of one export belong together.
  const TimeZone zone = TimeZone::local();
  for (const EpochEntity* epoch : order) {
    document += "\r\n";
    appendCsvRow(document, *epoch, clock, zone);
  }
  return document;
}

}  // namespace qv::epochs
