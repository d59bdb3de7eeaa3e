#include "tracking_pipeline/projection/projection_text.h"

#include <algorithm>
#include <stdexcept>

#include "base/text/unicode_case.h"
#include "base/text/utf16_order.h"
#include "tracking_contracts/envelope_text.h"
#include "tracking_contracts/white_space.h"

namespace qv::tracking::projection {

std::vector<std::string> sortedTexts(const TextSet& set) {
  std::vector<std::string> sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end(), Utf16Less());
  return sorted;
}

std::optional<std::string> trimmedPresent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trimWhiteSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string lowerCaseOf(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return toLowerUnicode(text);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::optional<std::size_t> fileExtensionDot(std::string_view text) {
  std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view extension = text.substr(dot + 1);
  if (extension.empty() || extension.size() > 8) return std::nullopt;
  bool alphanumeric = std::all_of(extension.begin(), extension.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!alphanumeric) return std::nullopt;
  return dot;
}

namespace {

// Well-formed text needs only quotes, backslashes and control characters
// escaped, as nlohmann writes it (other characters as they are); anything
// else goes through nlohmann, which refuses it.
void appendJsonString(std::string& out, std::string_view text) {
  // Most texts and every key are printable ASCII without quotes or
  // backslashes: written as they are.
  const bool verbatim = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
  });
  if (verbatim) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  if (!isValidUtf8(text)) {
    out += Json(std::string(text)).dump();
    return;
  }
  // Room for the text and a few escapes at once: nested JSON text escapes
  // a quote every few characters, and would regrow the string many times.
  out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out += '"';
  // Runs that need no escape are appended whole: most texts are one run.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\u00";
        out += hex[(c >> 4) & 0xf];
        out += hex[c & 0xf];
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace

void JsonObjectText::key(std::string_view key) {
  if (out_.size() > 1) out_ += ',';
  appendJsonString(out_, key);
  out_ += ':';
}

JsonObjectText& JsonObjectText::text(std::string_view key, std::string_view value) {
  this->key(key);
  appendJsonString(out_, value);
  return *this;
}

JsonObjectText& JsonObjectText::textIfPresent(std::string_view key, const std::optional<std::string>& value) {
  if (value) text(key, *value);
  return *this;
}

JsonObjectText& JsonObjectText::integer(std::string_view key, std::int64_t value) {
  this->key(key);
  out_ += std::to_string(value);
  return *this;
}

JsonObjectText& JsonObjectText::json(std::string_view key, const Json& value) {
  this->key(key);
  out_ += value.dump();
  return *this;
}

JsonObjectText& JsonObjectText::jsonText(std::string_view key, std::string_view json) {
  this->key(key);
  out_ += json;
  return *this;
}

JsonObjectText& JsonObjectText::texts(std::string_view key, const std::vector<std::string>& values) {
  this->key(key);
  out_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ',';
    appendJsonString(out_, values[i]);
  }
  out_ += ']';
  return *this;
}

JsonObjectText::JsonObjectText() {
  out_.reserve(kTypicalSize);
  out_ += '{';
}

std::string JsonObjectText::finish() {
  out_ += '}';
  // Kept by the thousand in a day's evidence: no spare room.
  return std::string(out_);
}

std::string withTextMember(std::string object, std::string_view key, std::string_view value) {
  if (object.size() < 2 || object.front() != '{' || object.back() != '}') {
    throw std::invalid_argument("A text member is added only to JSON object text.");
  }
  object.pop_back();
  if (object.size() > 1) object += ',';
  appendJsonString(object, key);
  object += ':';
  appendJsonString(object, value);
  object += '}';
  return object;
}

Json jsonTextOrNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace qv::tracking::projection
