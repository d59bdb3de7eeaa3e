// A heavy day of capture for the benchmarks: about 80% of the events fall in
// one continuous eight-hour session (a change of focus every second or two
// among eight related subjects, with short flips), the rest in a morning and
// an evening of idle, lock, suspend and tracker restarts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tracking_contracts/raw_activity_event.h"

namespace qv::bench {

using qv::tracking::CollectorEventType;
using qv::tracking::RawActivityEvent;

inline constexpr std::int64_t kDayStart = 1'767'225'600;  // 2026-01-01T00:00:00Z
inline constexpr std::int64_t kSessionStart = kDayStart + 9 * 3600;
inline constexpr std::int64_t kSessionSeconds = 8 * 3600;

struct Subject {
  const char* app;
  const char* title;
  const char* fingerprint;
  const char* url;
};

inline const Subject kSubjects[] = {
    {"org.kde.kate", "engine.cc - Kate", "repo:quillvane", nullptr},
    {"org.kde.konsole", "make test - Konsole", "repo:quillvane", nullptr},
    {"org.mozilla.firefox", "QV-812 - Tracker", "ticket:QV-812", "https://tracker.example.org/browse/QV-812"},
    {"org.kde.okular", "design.pdf - Okular", "document:design.pdf", nullptr},
    {"org.mozilla.firefox", "Reference - Docs", "domain:docs.example.org", "https://docs.example.org/ref"},
    {"org.kde.kate", "notes.md - Kate", "document:notes.md", nullptr},
    {"org.kde.dolphin", "src - Dolphin", "app:org.kde.dolphin", nullptr},
    {"org.telegram.desktop", "Team - Chat", "app:org.telegram.desktop", nullptr},
};

inline RawActivityEvent baseEvent(std::int64_t index, std::int64_t micros, CollectorEventType type) {
  RawActivityEvent e;
  e.eventId = "linux.x11:" + std::to_string(index);
  e.collectorKey = "linux.x11";
  e.collectorSequence = index;
  e.bootSessionId = "boot-1";
  e.observedAt = qv::Instant::fromMicros(micros);
  e.recordedAt = e.observedAt;
  e.normalizationRulesetVersion = "normalization.v2";
  e.eventType = type;
  return e;
}

inline RawActivityEvent focusOn(std::int64_t index, std::int64_t micros, const Subject& subject) {
  RawActivityEvent e = baseEvent(index, micros, CollectorEventType::focusChanged);
  e.subjectAppId = subject.app;
  e.subjectAppNameRaw = subject.app;
  e.subjectWindowTitleRaw = subject.title;
  if (subject.url) e.subjectUrlRaw = subject.url;
  e.normalizedSubjectFingerprint = subject.fingerprint;
  return e;
}

// The state changes of the hours outside the long session, cycling through
// idle, lock, suspend and a tracker restart.
inline RawActivityEvent aroundSession(std::int64_t index, std::int64_t micros, std::int64_t& lifecycleOrder) {
  switch (index % 12) {
    case 3: {
      RawActivityEvent e = baseEvent(index, micros, CollectorEventType::idleStarted);
      e.isIdle = true;
      return e;
    }
    case 4:
      return baseEvent(index, micros, CollectorEventType::idleEnded);
    case 6: {
      RawActivityEvent e = baseEvent(index, micros, CollectorEventType::screenLocked);
      e.isLocked = true;
      e.authoritativeLockState = true;
      e.lifecycleOrder = ++lifecycleOrder;
      return e;
    }
    case 7: {
      RawActivityEvent e = baseEvent(index, micros, CollectorEventType::screenUnlocked);
      e.authoritativeLockState = false;
      e.lifecycleOrder = ++lifecycleOrder;
      return e;
    }
    case 9:
      return baseEvent(index, micros, CollectorEventType::systemSuspended);
    case 10:
      return baseEvent(index, micros, CollectorEventType::systemResumed);
    case 11: {
      RawActivityEvent e = baseEvent(index, micros, CollectorEventType::collectorStateChanged);
      e.payloadJson = R"({"kind":"trackingStarted"})";
      return e;
    }
    default:
      return focusOn(index, micros, kSubjects[index % 8]);
  }
}

inline std::vector<RawActivityEvent> heavyDay(std::int64_t count) {
  std::vector<RawActivityEvent> events;
  events.reserve(static_cast<std::size_t>(count));
  std::int64_t inSession = count * 8 / 10;
  std::int64_t around = count - inSession;
  std::int64_t lifecycleOrder = 0;
  // Morning and evening: half before 09:00, half after 17:00.
  std::int64_t half = around / 2;
  for (std::int64_t i = 0; i < half; ++i) {
    std::int64_t micros = (kDayStart + 6 * 3600) * 1'000'000 + i * (3 * 3600 * 1'000'000LL) / half;
    events.push_back(aroundSession(i, micros, lifecycleOrder));
  }
  // The long session: mostly the current subject, now and then a short flip
  // to another, and a new current subject every few minutes.
  std::int64_t step = kSessionSeconds * 1'000'000 / inSession;
  for (std::int64_t i = 0; i < inSession; ++i) {
    std::int64_t micros = kSessionStart * 1'000'000 + i * step;
    std::int64_t current = (i / 150) % 6;
    std::int64_t subject = i % 23 == 5 ? 6 + (i % 2) : current;
    events.push_back(focusOn(half + i, micros, kSubjects[subject]));
  }
  for (std::int64_t i = 0; i < around - half; ++i) {
    std::int64_t micros = (kSessionStart + kSessionSeconds) * 1'000'000 + i * (4 * 3600 * 1'000'000LL) / (around - half);
    events.push_back(aroundSession(half + inSession + i, micros, lifecycleOrder));
  }
  return events;
}

// One long session: `count` switches six seconds apart between an editor and
// a browser from 06:00, the way a person flips between the two.
inline std::vector<RawActivityEvent> longSession(std::int64_t count) {
  std::vector<RawActivityEvent> events;
  events.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t micros = (kDayStart + 6 * 3600 + 6 * i) * 1'000'000;
    events.push_back(focusOn(i, micros, kSubjects[i % 2 == 0 ? 0 : 2]));
  }
  return events;
}

}  // namespace qv::bench
