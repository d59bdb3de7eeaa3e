#include "tracking_linux_host_integration/loopback_token.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "tracking_contracts/errors.h"
#include "tracking_contracts/white_space.h"
#include "tracking_linux_host_integration/loopback_protocol.h"

namespace qv::tracking {
namespace {

constexpr std::string_view kTokenPathTail = "quillvane-host-integration/auth-token";
// Far above 64 digits with white space; a larger file cannot be a token.
constexpr std::size_t kMaxTokenFileBytes = 4096;

std::optional<std::string> nonEmpty(const Environment& environment, std::string_view name) {
  std::optional<std::string> value = environment.get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void notRegular() { throw FormatError("loopback token must be a regular file"); }

[[noreturn]] void systemFailure(std::string_view what, const std::filesystem::path& file, int error) {
  throw FormatError(std::string(what) + " loopback token " + file.string() + ": " + std::strerror(error));
}

// O_NONBLOCK: a FIFO put in the file's place must not hang the open.
int openToken(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) return fd;
  const int error = errno;
  if (error == ELOOP) notRegular();
  systemFailure("cannot open", file, error);
}

void checkDescriptor(int fd, const std::filesystem::path& file) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) systemFailure("cannot inspect", file, errno);
  if (!S_ISREG(status.st_mode)) notRegular();
  const bool ownerReadable = (status.st_mode & S_IRUSR) != 0;
  const bool shared = (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
  if (!ownerReadable || shared || status.st_uid != ::geteuid()) {
    throw FormatError("loopback token must be owner-readable with no group/other permissions");
  }
}

crypto::SecretBytes readAll(int fd, const std::filesystem::path& file) {
  crypto::SecretBytes text;
  text.reserve(kMaxTokenFileBytes + 1);
  std::array<std::uint8_t, 512> chunk{};
  while (text.size() <= kMaxTokenFileBytes) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      crypto::secureZero(chunk.data(), chunk.size());
      systemFailure("cannot read", file, errno);
    }
    if (count == 0) break;
    text.insert(text.end(), chunk.begin(), chunk.begin() + count);
  }
  crypto::secureZero(chunk.data(), chunk.size());
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

crypto::SecretKey decodeSecret(const crypto::SecretBytes& text) {
  const std::string_view digits =
      trimWhiteSpace(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (digits.size() != 2 * kLoopbackSecretBytes) throw FormatError("loopback token must be 32 bytes of hex");
  crypto::SecretBytes secret(kLoopbackSecretBytes);
  for (std::size_t i = 0; i < kLoopbackSecretBytes; ++i) {
    const int high = hexValue(digits[2 * i]);
    const int low = hexValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) throw FormatError("loopback token must be 32 bytes of hex");
    secret[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return crypto::SecretKey(std::move(secret));
}

}  // namespace

std::filesystem::path defaultLoopbackTokenFile(const Environment& environment) {
  if (auto explicitFile = nonEmpty(environment, "QUILLVANE_HOST_INTEGRATION_TOKEN_FILE")) return *explicitFile;
  if (auto snap = nonEmpty(environment, "SNAP_USER_COMMON")) return std::filesystem::path(*snap) / kTokenPathTail;
  if (auto dataHome = nonEmpty(environment, "XDG_DATA_HOME"); dataHome && nonEmpty(environment, "FLATPAK_ID")) {
    return std::filesystem::path(*dataHome) / kTokenPathTail;
  }
  const std::string home = environment.get("HOME").value_or("");
  return std::filesystem::path(home + "/.local/lib/quillvane-host-integration/credential/auth-token");
}

crypto::SecretKey readLoopbackTokenSecret(const std::filesystem::path& file) {
  Descriptor fd(openToken(file));
  checkDescriptor(fd.get(), file);
  return decodeSecret(readAll(fd.get(), file));
}

std::string loopbackProof(const crypto::SecretKey& secret, std::string_view label, std::string_view serverNonce,
                          std::string_view clientNonce) {
  if (secret.empty()) throw StateError("loopback secret is unavailable");
  std::string message;
  message.reserve(label.size() + serverNonce.size() + clientNonce.size() + 2);
  message.append(label).push_back('\0');
  message.append(serverNonce).push_back('\0');
  message.append(clientNonce);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.bytes().data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length) == nullptr) {
    throw StateError("loopback proof could not be computed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[mac[i] >> 4]);
    hex.push_back(kDigits[mac[i] & 0x0F]);
  }
  crypto::secureZero(mac.data(), mac.size());
  return hex;
}

bool loopbackProofsEqual(std::string_view expected, std::string_view received) {
  return crypto::constantTimeEquals(crypto::asBytes(expected), crypto::asBytes(received));
}

}  // namespace qv::tracking
