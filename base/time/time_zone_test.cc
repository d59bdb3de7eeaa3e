#include "base/time/time_zone.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time/iso8601.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Micros, so a failure prints a readable number.
std::int64_t utc(const char* text) { return parseIso8601(text, TimeZone::utc()).micros(); }
Instant at(const char* text) { return Instant::fromMicros(utc(text)); }

// Runs a test under TZ=<zone> and puts the old value back.
class WithTz : public testing::Test {
 protected:
  void useTz(const char* zone) {
    save();
    setenv("TZ", zone, 1);
    tzset();
  }
  void clearTz() {
    save();
    unsetenv("TZ");
    tzset();
  }
  void TearDown() override {
    if (!touched_) return;
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  void save() {
    if (touched_) return;
    touched_ = true;
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
  }

  bool touched_ = false;
  std::optional<std::string> saved_;
};

TEST_F(WithTz, LocalZoneFollowsTzVariable) {
  useTz("Asia/Kolkata");
  EXPECT_EQ(TimeZone::local().offsetAt(at("2024-05-01T00:00:00Z")), hours(5) + minutes(30));
  EXPECT_EQ(formatIso8601Local(at("2024-05-01T00:00:00.000250Z"), TimeZone::local()),
            "2024-05-01T05:30:00.000250");
  useTz("Europe/Berlin");
  EXPECT_EQ(TimeZone::local().offsetAt(at("2024-07-01T00:00:00Z")), hours(2));
}

// Without TZ the system's zone is read once and kept; a TZ set later wins,
// and unsetting it again brings the system's zone back.
TEST_F(WithTz, LocalZoneIsKeptWhileTzStaysTheSame) {
  clearTz();
  const TimeZone first = TimeZone::local();
  EXPECT_EQ(TimeZone::local().get(), first.get());
  GTimeZone* system = g_time_zone_new_local();
  const std::string systemIdentifier = g_time_zone_get_identifier(system);
  g_time_zone_unref(system);
  EXPECT_EQ(first.identifier(), systemIdentifier);

  useTz("Asia/Kolkata");
  EXPECT_EQ(TimeZone::local().offsetAt(at("2024-05-01T00:00:00Z")), hours(5) + minutes(30));
  useTz("America/New_York");
  EXPECT_EQ(TimeZone::local().identifier(), "America/New_York");
  clearTz();
  EXPECT_EQ(TimeZone::local().identifier(), systemIdentifier);
}

// The system's zone link cannot be touched on a shared machine, so a child
// of this program gets a mount namespace of its own and a folder of its own
// in place of /etc, where it links localtime as timedatectl does.
constexpr char kZoneLinkChild[] = "QV_ZONE_LINK_CHILD";

// Runs argv with this program's environment less TZ and the shard settings,
// plus `extra`; its exit status (-1 when it could not start) and output.
std::pair<int, std::string> runWithoutTz(std::vector<std::string> argv, std::vector<std::string> extra) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** at = environ; *at != nullptr; ++at) {
    const std::string_view entry(*at);
    if (entry.starts_with("TZ=") || entry.starts_with("GTEST_SHARD_INDEX=") || entry.starts_with("GTEST_TOTAL_SHARDS=")) {
      continue;
    }
    environment.emplace_back(entry);
  }
  for (std::string& entry : extra) environment.push_back(std::move(entry));
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  const gboolean spawned = g_spawn_sync(nullptr, args.data(), envp.data(),
                                        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                        nullptr, nullptr, &out, nullptr, &status, nullptr);
  std::string text = out != nullptr ? out : "";
  g_free(out);
  if (!spawned) return {-1, text};
  return {g_spawn_check_wait_status(status, nullptr) ? 0 : 1, text};
}

TEST(SystemZone, ARelinkedLocaltimeShowsWithinASecondWithoutTz) {
  const auto [isolated, ignored] = runWithoutTz({"unshare", "--mount", "--propagation", "private", "true"}, {});
  if (isolated != 0) GTEST_SKIP() << "no mount namespace of its own to be had here";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto [status, output] =
      runWithoutTz({"unshare", "--mount", "--propagation", "private", self, "--gtest_filter=SystemZoneChild.*"},
                   {std::string(kZoneLinkChild) + "=1"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Points the child's /etc/localtime at `zone` through a new link renamed
// into place.
void linkLocaltime(const char* zone) {
  std::filesystem::create_symlink(std::string("/usr/share/zoneinfo/") + zone, "/etc/localtime.new");
  std::filesystem::rename("/etc/localtime.new", "/etc/localtime");
}

TEST(SystemZoneChild, FollowsTheLocaltimeLink) {
  if (std::getenv(kZoneLinkChild) == nullptr) {
    GTEST_SKIP() << "only as the child of ARelinkedLocaltimeShowsWithinASecondWithoutTz";
  }
  ASSERT_EQ(std::getenv("TZ"), nullptr);
  test::TempDir etc;
  ASSERT_EQ(mount(etc.path().c_str(), "/etc", nullptr, MS_BIND, nullptr), 0) << g_strerror(errno);
  linkLocaltime("Asia/Kolkata");
  const Instant winter = at("2024-01-15T12:00:00Z");
  EXPECT_EQ(TimeZone::local().offsetAt(winter), hours(5) + minutes(30));
  const TimeZone kept = TimeZone::local();

  linkLocaltime("America/New_York");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(TimeZone::local().identifier(), "America/New_York");
  EXPECT_EQ(TimeZone::local().offsetAt(winter), -hours(5));
  EXPECT_EQ(kept.offsetAt(winter), hours(5) + minutes(30)) << "a zone already taken keeps its rules";
}

TEST_F(WithTz, TextWithoutDesignatorIsReadAsLocalTime) {
  useTz("Asia/Kolkata");
  EXPECT_EQ(parseIso8601("2024-05-01T05:30:00.000").micros(), utc("2024-05-01T00:00:00Z"));
  // A designator wins over the local zone.
  EXPECT_EQ(parseIso8601("2024-05-01T05:30:00.000Z").micros(), utc("2024-05-01T05:30:00Z"));
}

struct LocalCase {
  const char* zone;
  const char* instant;
  LocalDateTime expected;
};

class LocalFields : public testing::TestWithParam<LocalCase> {};

TEST_P(LocalFields, ShowWallClockOfZone) {
  const LocalCase& c = GetParam();
  EXPECT_EQ(toLocalDateTime(at(c.instant), TimeZone::named(c.zone)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalFields,
    testing::Values(
        LocalCase{"Europe/Berlin", "2024-01-15T12:00:00.000001Z",
                  {2024, 1, 15, 13, 0, 0, 1, 1, hours(1)}},
        LocalCase{"Europe/Berlin", "2024-07-14T22:30:00Z", {2024, 7, 15, 0, 30, 0, 0, 1, hours(2)}},
        // The last second before and the first after the spring change.
        LocalCase{"Europe/Berlin", "2024-03-31T00:59:59Z", {2024, 3, 31, 1, 59, 59, 0, 7, hours(1)}},
        LocalCase{"Europe/Berlin", "2024-03-31T01:00:00Z", {2024, 3, 31, 3, 0, 0, 0, 7, hours(2)}},
        LocalCase{"Asia/Kolkata", "2024-05-01T18:45:00Z",
                  {2024, 5, 2, 0, 15, 0, 0, 4, hours(5) + minutes(30)}},
        LocalCase{"America/New_York", "2024-01-01T03:00:00Z",
                  {2023, 12, 31, 22, 0, 0, 0, 7, -hours(5)}},
        LocalCase{"UTC", "1969-12-31T23:59:59.999999Z",
                  {1969, 12, 31, 23, 59, 59, 999999, 3, hours(0)}}));

// The fields as GDateTime gives them, field by field: what local time read
// before it was worked out without a GDateTime per call.
std::optional<LocalDateTime> glibFields(std::int64_t micros, const TimeZone& zone) {
  const std::int64_t seconds = Instant::fromMicros(micros).seconds();
  GDateTime* utcTime = g_date_time_new_from_unix_utc(seconds);
  if (utcTime == nullptr) return std::nullopt;
  GDateTime* exact = g_date_time_add(utcTime, micros - seconds * 1000000);
  GDateTime* local = g_date_time_to_timezone(exact, zone.get());
  g_date_time_unref(utcTime);
  g_date_time_unref(exact);
  if (local == nullptr) return std::nullopt;
  LocalDateTime fields{g_date_time_get_year(local),        g_date_time_get_month(local),
                       g_date_time_get_day_of_month(local), g_date_time_get_hour(local),
                       g_date_time_get_minute(local),       g_date_time_get_second(local),
                       g_date_time_get_microsecond(local),  g_date_time_get_day_of_week(local),
                       std::chrono::microseconds(g_date_time_get_utc_offset(local))};
  g_date_time_unref(local);
  return fields;
}

// Both sides of every DST change, leap days, the turn of centuries, instants
// before 1970 with a fraction of a second, and the ends of the calendar.
TEST(TimeZone, LocalFieldsAgreeWithGlibEverywhere) {
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu",
                         "Pacific/Kiritimati", "America/St_Johns", "+05:30", "-11:00"};
  std::vector<std::int64_t> instants;
  const std::int64_t second = 1000000;
  for (std::int64_t base : {utc("1900-02-28T23:00:00Z"), utc("1969-12-31T23:59:59Z"), utc("2000-02-29T12:00:00Z"),
                            utc("2024-03-31T00:59:59Z"), utc("2024-10-27T00:59:59Z"), utc("2024-11-03T05:59:59Z"),
                            utc("2024-04-06T15:29:59Z"), utc("2100-03-01T00:00:00Z")}) {
    for (std::int64_t step : std::initializer_list<std::int64_t>{-second - 1, -1, 0, 1, second, second + 1, 3600 * second, -86400 * second}) {
      instants.push_back(base + step);
    }
  }
  // Every 7 hours and 13 minutes and a few micros over sixty years.
  for (std::int64_t at = utc("1960-01-01T00:00:00Z"); at < utc("2030-01-01T00:00:00Z"); at += 26'037'000'123LL) {
    instants.push_back(at);
  }
  for (std::int64_t edge : {utc("0001-01-01T00:00:00Z"), utc("0001-01-01T12:00:00Z"), utc("0002-01-01T00:00:01Z"),
                            utc("9998-12-30T23:59:59Z"), utc("9999-12-31T12:00:00Z"), utc("9999-12-31T23:59:59.999999Z")}) {
    instants.push_back(edge);
  }
  for (const char* name : zones) {
    const TimeZone zone = TimeZone::named(name);
    for (std::int64_t micros : instants) {
      const std::optional<LocalDateTime> expected = glibFields(micros, zone);
      if (!expected) {
        EXPECT_THROW(toLocalDateTime(Instant::fromMicros(micros), zone), std::out_of_range) << name << " " << micros;
        continue;
      }
      EXPECT_EQ(toLocalDateTime(Instant::fromMicros(micros), zone), *expected) << name << " " << micros;
    }
  }
}

TEST(TimeZone, DaysAcrossDstHaveTheirRealLength) {
  TimeZone berlin = TimeZone::named("Europe/Berlin");
  Instant spring = startOfLocalDay(at("2024-03-31T10:00:00Z"), berlin);
  EXPECT_EQ(spring.micros(), utc("2024-03-30T23:00:00Z"));
  EXPECT_EQ(startOfLocalDayAfter(spring, 1, berlin) - spring, hours(23));
  Instant autumn = startOfLocalDay(at("2024-10-27T10:00:00Z"), berlin);
  EXPECT_EQ(autumn.micros(), utc("2024-10-26T22:00:00Z"));
  EXPECT_EQ(startOfLocalDayAfter(autumn, 1, berlin) - autumn, hours(25));
  EXPECT_EQ(startOfLocalDayAfter(autumn, -1, berlin).micros(), utc("2024-10-25T22:00:00Z"));
}

TEST(TimeZone, StartOfDayInHalfHourZone) {
  TimeZone kolkata = TimeZone::named("Asia/Kolkata");
  // 20:00 UTC is already the next day in Kolkata.
  EXPECT_EQ(startOfLocalDay(at("2024-05-01T20:00:00Z"), kolkata).micros(),
            utc("2024-05-01T18:30:00Z"));
}

TEST(TimeZone, LocalFieldsMapBackToTheInstant) {
  TimeZone berlin = TimeZone::named("Europe/Berlin");
  EXPECT_EQ(instantFromLocal(2024, 10, 27, 0, 0, 0, 42, berlin).micros(),
            utc("2024-10-26T22:00:00.000042Z"));
  // 02:30 is skipped in spring and comes twice in autumn.
  EXPECT_EQ(instantFromLocal(2024, 3, 31, 2, 30, 0, 0, berlin).micros(),
            utc("2024-03-31T01:00:00Z"));
  EXPECT_EQ(instantFromLocal(2024, 10, 27, 2, 30, 0, 0, berlin).micros(),
            utc("2024-10-27T01:30:00Z"));
  EXPECT_THROW(instantFromLocal(2023, 2, 29, 0, 0, 0, 0, berlin), std::invalid_argument);
  EXPECT_THROW(instantFromLocal(2024, 1, 1, 0, 0, 0, 1000000, berlin), std::invalid_argument);
}

TEST(TimeZone, UnknownIdentifierIsRefused) {
  EXPECT_THROW(TimeZone::named("Mars/Olympus_Mons"), InvalidTimeZoneError);
  EXPECT_EQ(TimeZone::named("Europe/Berlin").identifier(), "Europe/Berlin");
}

}  // namespace
}  // namespace qv
