#include "quillvane/screens/encryption_settings/recovery_secret.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text/unicode_case.h"
#include "base/text/utf16_order.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane_crypto/base32.h"

namespace qv::encryption_settings {

namespace {

// Code points of well-formed UTF-8; a malformed byte counts as itself.
std::vector<gunichar> codePointsOf(std::string_view text) {
  std::vector<gunichar> points;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    const gunichar c = g_utf8_get_char_validated(at, end - at);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      points.push_back(static_cast<unsigned char>(*at));
      ++at;
      continue;
    }
    points.push_back(c);
    at = g_utf8_next_char(at);
  }
  return points;
}

std::string utf8Of(gunichar c) {
  char buffer[6];
  const gint length = g_unichar_to_utf8(c, buffer);
  return std::string(buffer, static_cast<std::size_t>(length));
}

bool isSeparator(gunichar c) { return g_unichar_isspace(c) || c == '-' || c == '_'; }

double clamped(double score) { return std::clamp(score, 0.0, 1.0); }

// Scores sit on multiples of 0.01; the comparisons must not fall between
// two roundings of the same value.
bool atLeast(double score, double bound) { return score + 1e-9 >= bound; }

double baseScore(std::size_t n) {
  const double length = static_cast<double>(n);
  if (n <= 11) return 0.04 * length;
  if (n <= 13) return 0.48 + 0.06 * (length - 12);
  if (n <= 19) return 0.6 + 0.05 * (length - 14);
  return 0.9 + 0.01 * (length - 20);
}

double characterClassBonus(const std::vector<gunichar>& points) {
  static constexpr std::string_view kSymbols = "!#$%^&*(),.?:{}|<>@\"";
  bool lower = false, upper = false, digit = false, symbol = false, separator = false;
  for (gunichar c : points) {
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
    symbol = symbol || (c < 128 && kSymbols.find(static_cast<char>(c)) != std::string_view::npos);
    separator = separator || isSeparator(c);
  }
  return 0.03 * (lower + upper + digit + symbol + separator);
}

int wordCount(const std::vector<gunichar>& points) {
  int words = 0;
  std::string piece;
  auto finish = [&] {
    if (utf16Length(piece) >= 3) ++words;
    piece.clear();
  };
  for (gunichar c : points) {
    if (isSeparator(c)) {
      finish();
    } else {
      piece += utf8Of(c);
    }
  }
  finish();
  return words;
}

bool hasTripleRepeat(const std::vector<gunichar>& points) {
  for (std::size_t i = 2; i < points.size(); ++i) {
    if (points[i] == points[i - 1] && points[i] == points[i - 2]) return true;
  }
  return false;
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return text.find(part) != std::string::npos; });
}

struct Verdict {
  std::string label;
  PasswordStrengthColor color;
};

Verdict verdictFor(double score) {
  if (!atLeast(score, 0.3)) return {"Very Weak", PasswordStrengthColor::red};
  if (!atLeast(score, 0.5)) return {"Weak", PasswordStrengthColor::orange};
  if (!atLeast(score, 0.7)) return {"Fair", PasswordStrengthColor::darkYellow};
  if (!atLeast(score, 0.85)) return {"Good", PasswordStrengthColor::lightGreen};
  return {"Strong", PasswordStrengthColor::green};
}

std::string joined(const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& message : messages) {
    if (!text.empty()) text += ". ";
    text += message;
  }
  return text;
}

}  // namespace

crypto::SecretKey generateRecoverySecret(crypto::RandomSource& random) {
  return random.nextKey(kAccessCodeSecretBytes);
}

std::string formatAccessCode(const crypto::SecretKey& secret) {
  std::vector<std::uint8_t> bytes(secret.bytes().begin(), secret.bytes().end());
  std::string code = FilesystemKeyStore::formatRecoveryCode(bytes);
  crypto::secureZero(bytes.data(), bytes.size());
  return code;
}

std::string normalizeAccessCode(std::string_view text) {
  std::string kept;
  for (gunichar c : codePointsOf(text)) {
    if (c == '-' || g_unichar_isspace(c)) continue;
    kept += utf8Of(c);
  }
  return toUpperUnicode(kept);
}

bool looksLikeAccessCode(std::string_view text) {
  const std::string normalized = normalizeAccessCode(text);
  if (normalized.empty()) return false;
  return std::all_of(normalized.begin(), normalized.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

std::optional<crypto::SecretKey> decodeAccessCode(std::string_view text) {
  try {
    const std::string normalized = normalizeAccessCode(text);
    if (normalized.empty()) return std::nullopt;
    std::optional<crypto::Base32Decoded> decoded = crypto::decodeBase32Unpadded(normalized);
    if (!decoded || decoded->bytes.size() != kAccessCodeSecretBytes) return std::nullopt;
    return crypto::SecretKey(std::move(decoded->bytes));
  } catch (...) {
    return std::nullopt;
  }
}

PasswordStrength evaluatePasswordStrength(std::string_view password) {
  const std::size_t n = utf16Length(password);
  if (n == 0) return {"No password", 0.0, PasswordStrengthColor::grey, "Enter a password to see strength", false};
  const std::vector<gunichar> points = codePointsOf(password);
  std::vector<std::string> messages;

  double score = clamped(baseScore(n));
  if (n < kMinimumAccessPasswordLength) messages.emplace_back("Too short: at least 14 characters required");
  score = clamped(score + characterClassBonus(points));

  const int words = wordCount(points);
  if (words >= 4) messages.emplace_back("Good! Multi-word passphrase detected");
  if (words >= 6) {
    messages.push_back("Excellent! Strong passphrase with " + std::to_string(words) + " words");
    score = clamped(score + 0.1);
  }
  if (hasTripleRepeat(points)) {
    messages.emplace_back("Avoid repeating characters");
    score = clamped(score - 0.15);
  }
  const std::string lower = toLowerUnicode(password);
  if (containsAny(lower, {"012", "123", "234", "345", "456", "567", "678", "789", "890", "abc", "bcd", "cde", "def"})) {
    messages.emplace_back("Avoid sequential patterns");
    score = clamped(score - 0.1);
  }
  if (containsAny(lower, {"password", "admin", "letmein", "welcome", "monkey", "dragon", "master"})) {
    messages.emplace_back("Avoid common words");
    score = clamped(score - 0.2);
  }

  Verdict verdict = verdictFor(score);
  bool meetsMinimum = atLeast(score, 0.5) && n >= kMinimumAccessPasswordLength;
  if (n < kMinimumAccessPasswordLength) {
    verdict = {"Too Short", PasswordStrengthColor::red};
    meetsMinimum = false;
  }
  std::string message = joined(messages);
  if (messages.empty()) {
    if (n < 16) {
      message = "Meets minimum requirements";
    } else if (n < 20) {
      message = "Good strength. Consider adding a few more characters";
    } else {
      message = "Excellent! Strong, high-entropy password";
    }
  }
  return {verdict.label, score, verdict.color, message, meetsMinimum};
}

std::string passwordStrengthWarning(std::string_view password) {
  if (utf16Length(password) >= kMinimumAccessPasswordLength) {
    return "Choose a stronger access password. Use several unrelated words, or generate a unique password in your "
           "password manager.";
  }
  return "At least 14 characters required. Use several unrelated words, or generate a unique password in your "
         "password manager.";
}

}  // namespace qv::encryption_settings
