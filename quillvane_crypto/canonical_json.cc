#include "quillvane_crypto/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/text/utf16_order.h"
#include "base/text/utf8.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

void writeEscaped(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // A run of printable ASCII goes out in one piece.
    std::size_t plain = i;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '"' &&
           text[plain] != '\\') {
      ++plain;
    }
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) throw FormatError("Invalid UTF-8 text in canonical JSON");
    if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    const char c = text[i++];
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

template <class Json>
void writeValue(const Json& value, std::string& out);

template <class Json>
void writeObject(const Json& object, std::string& out) {
  std::vector<typename Json::const_iterator> entries;
  entries.reserve(object.size());
  for (auto it = object.cbegin(); it != object.cend(); ++it) entries.push_back(it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return compareUtf16(a.key(), b.key()) < 0; });
  out.push_back('{');
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out.push_back(',');
    first = false;
    writeEscaped(entry.key(), out);
    out.push_back(':');
    writeValue(entry.value(), out);
  }
  out.push_back('}');
}

template <class Json>
void writeArray(const Json& array, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : array) {
    if (!first) out.push_back(',');
    first = false;
    writeValue(item, out);
  }
  out.push_back(']');
}

template <class Json>
void writeValue(const Json& value, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return;
    case Type::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
    case Type::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
    case Type::number_float: {
      const double real = value.template get<double>();
      if (!std::isfinite(real)) throw FormatError("Non-finite numbers not supported in canonical JSON");
      out += canonicalRealText(real);
      return;
    }
    case Type::string: writeEscaped(value.template get_ref<const std::string&>(), out); return;
    case Type::array: writeArray(value, out); return;
    case Type::object: writeObject(value, out); return;
    default: throw FormatError(std::string("Unsupported JSON value type: ") + value.type_name());
  }
}

template <class Json>
std::string stringify(const Json& value) {
  std::string out;
  writeValue(value, out);
  return out;
}

template <class Json>
Bytes utf8(const Json& value) {
  const std::string text = stringify(value);
  return Bytes(text.begin(), text.end());
}


// Recursive descent over the writer's subset; every refusal returns false and
// leaves the caller to the full parser.
class CompactJsonReader {
 public:
  explicit CompactJsonReader(std::string_view text) : text_(text) {}

  std::optional<nlohmann::json> read() {
    nlohmann::json value;
    if (!readValue(value, 0) || at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  static constexpr int kMaxDepth = 32;

  bool readValue(nlohmann::json& out, int depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return depth < kMaxDepth && readObject(out, depth + 1);
      case '[': return depth < kMaxDepth && readArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!readString(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return readLiteral("true", out, true);
      case 'f': return readLiteral("false", out, false);
      case 'n': return readLiteral("null", out, nullptr);
      default: return readInteger(out);
    }
  }

  template <class Value>
  bool readLiteral(std::string_view literal, nlohmann::json& out, Value value) {
    if (text_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    out = value;
    return true;
  }

  bool readObject(nlohmann::json& out, int depth) {
    ++at_;
    out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    if (peek('}')) return ++at_, true;
    for (;;) {
      std::string key;
      if (!readString(key) || !peek(':')) return false;
      ++at_;
      nlohmann::json value;
      if (!readValue(value, depth)) return false;
      // The writer's order is UTF-16 order, the map's is byte order: they
      // differ only past U+FFFF, and a repeated key keeps its last value
      // as with the full parser.
      if (members.empty() || members.rbegin()->first < key) {
        members.emplace_hint(members.end(), std::move(key), std::move(value));
      } else {
        members[std::move(key)] = std::move(value);
      }
      if (peek('}')) return ++at_, true;
      if (!peek(',')) return false;
      ++at_;
    }
  }

  bool readArray(nlohmann::json& out, int depth) {
    ++at_;
    out = nlohmann::json::array();
    auto& items = out.get_ref<nlohmann::json::array_t&>();
    if (peek(']')) return ++at_, true;
    for (;;) {
      items.emplace_back();
      if (!readValue(items.back(), depth)) return false;
      if (peek(']')) return ++at_, true;
      if (!peek(',')) return false;
      ++at_;
    }
  }

  // Whole numbers only: a fraction, an exponent, a leading zero, "-0" or
  // more than 18 digits is left to the full parser.
  bool readInteger(nlohmann::json& out) {
    const bool negative = peek('-');
    if (negative) ++at_;
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
      if (at_ - start > 18) return false;
    }
    const std::size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0') || (negative && value == 0)) return false;
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    if (negative) {
      out = -static_cast<std::int64_t>(value);
    } else {
      out = value;
    }
    return true;
  }

  bool readString(std::string& out) {
    if (!peek('"')) return false;
    ++at_;
    for (;;) {
      std::size_t plain = at_;
      while (plain < text_.size() && text_[plain] >= 0x20 && text_[plain] < 0x7F && text_[plain] != '"' &&
             text_[plain] != '\\') {
        ++plain;
      }
      out.append(text_.substr(at_, plain - at_));
      at_ = plain;
      if (at_ >= text_.size()) return false;
      const char c = text_[at_];
      if (c == '"') return ++at_, true;
      if (c == '\\') {
        if (!readEscape(out)) return false;
        continue;
      }
      const std::size_t length = utf8SequenceLength(text_, at_);
      if (length < 2) return false;  // a control character, DEL or broken UTF-8
      out.append(text_.substr(at_, length));
      at_ += length;
    }
  }

  // The writer's escapes, and "\u00XX" below U+0080.
  bool readEscape(std::string& out) {
    if (at_ + 1 >= text_.size()) return false;
    const char kind = text_[at_ + 1];
    at_ += 2;
    switch (kind) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    if (text_.substr(at_, 2) != "00" || at_ + 4 > text_.size()) return false;
    int value = 0;
    for (std::size_t k = at_ + 2; k < at_ + 4; ++k) {
      const char h = text_[k];
      const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    if (value >= 0x80) return false;
    out.push_back(static_cast<char>(value));
    at_ += 4;
    return true;
  }

  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::string canonicalRealText(double value) {
  // Shortest round-trip digits, read off the scientific form "d.ddde±x".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_at = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e_at);
  const int exponent = std::atoi(std::string(scientific.substr(e_at + 1)).c_str());

  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // digits before the decimal point

  if (k <= n && n <= 21) return sign + digits + std::string(n - k, '0') + ".0";
  if (0 < n && n <= 21) return sign + digits.substr(0, n) + "." + digits.substr(n);
  if (-6 < n && n <= 0) return sign + "0." + std::string(-n, '0') + digits;
  const int shown = n - 1;
  const std::string exponent_text = (shown >= 0 ? "e+" : "e-") + std::to_string(std::abs(shown));
  if (k == 1) return sign + digits + exponent_text;
  return sign + digits.substr(0, 1) + "." + digits.substr(1) + exponent_text;
}

std::string canonicalJsonStringify(const nlohmann::json& value) { return stringify(value); }
std::string canonicalJsonStringify(const nlohmann::ordered_json& value) { return stringify(value); }
Bytes canonicalJsonUtf8(const nlohmann::json& value) { return utf8(value); }
Bytes canonicalJsonUtf8(const nlohmann::ordered_json& value) { return utf8(value); }

std::optional<nlohmann::json> readCompactJson(std::string_view text) { return CompactJsonReader(text).read(); }

}  // namespace qv::crypto
