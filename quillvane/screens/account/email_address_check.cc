#include "quillvane/screens/account/email_address_check.h"

#include <arpa/inet.h>
#include <glib.h>

#include <cstring>
#include <string>
#include <vector>

namespace qv {

namespace {

constexpr std::size_t kMaxAddress = 254;
constexpr std::size_t kMaxLocalPart = 64;
constexpr std::size_t kMaxLabel = 63;

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    units += g_utf8_get_char(p) >= 0x10000 ? 2 : 1;
  }
  return units;
}

bool isAsciiLetterOrDigit(unsigned char c) { return g_ascii_isalnum(c); }
bool isNonAscii(unsigned char c) { return c >= 0x80; }

bool isAtext(unsigned char c) {
  return isAsciiLetterOrDigit(c) || isNonAscii(c) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool isDotAtom(std::string_view local) {
  for (std::string_view atom : split(local, '.')) {
    if (atom.empty()) return false;
    for (unsigned char c : atom) {
      if (!isAtext(c)) return false;
    }
  }
  return true;
}

// The length of the quoted string at the start of `text`, or 0 when none.
std::size_t quotedStringLength(std::string_view text) {
  if (text.empty() || text[0] != '"') return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= text.size()) return 0;
      const unsigned char escaped = text[++i];
      if (escaped < 0x20 || escaped == 0x7F) return 0;
    } else if ((c < 0x20 || c == 0x7F) && c != '\t') {
      return 0;
    }
  }
  return 0;
}

bool isLabel(std::string_view label) {
  if (label.empty() || utf16Length(label) > kMaxLabel) return false;
  const unsigned char first = label.front();
  if (!isAsciiLetterOrDigit(first) && !isNonAscii(first)) return false;
  for (unsigned char c : label) {
    if (!isAsciiLetterOrDigit(c) && !isNonAscii(c) && c != '-') return false;
  }
  return label.back() != '-';
}

bool isDomainName(std::string_view domain) {
  const std::vector<std::string_view> labels = split(domain, '.');
  if (labels.size() < 2) return false;
  for (std::string_view label : labels) {
    if (!isLabel(label)) return false;
  }
  const std::string_view last = labels.back();
  return utf16Length(last) >= 2 && !g_ascii_isdigit(last.back());
}

bool isIpv4(std::string_view text) {
  const std::vector<std::string_view> parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (!g_ascii_isdigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
  }
  return true;
}

bool isAddressLiteral(std::string_view domain) {
  if (domain.size() < 2 || domain.front() != '[' || domain.back() != ']') return false;
  const std::string_view inner = domain.substr(1, domain.size() - 2);
  if (inner.size() > 5 && g_ascii_strncasecmp(inner.data(), "ipv6:", 5) == 0) {
    const std::string address(inner.substr(5));
    in6_addr parsed{};
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
  }
  return isIpv4(inner);
}

}  // namespace

bool isValidEmailAddress(std::string_view address) {
  if (!g_utf8_validate(address.data(), static_cast<gssize>(address.size()), nullptr)) return false;
  if (address.find('\0') != std::string_view::npos) return false;
  if (utf16Length(address) > kMaxAddress) return false;
  std::size_t localLength = quotedStringLength(address);
  if (localLength == 0) {
    localLength = address.find('@');
    if (localLength == std::string_view::npos || !isDotAtom(address.substr(0, localLength))) return false;
  }
  if (localLength >= address.size() || address[localLength] != '@') return false;
  if (utf16Length(address.substr(0, localLength)) > kMaxLocalPart) return false;
  const std::string_view domain = address.substr(localLength + 1);
  return isDomainName(domain) || isAddressLiteral(domain);
}

}  // namespace qv
