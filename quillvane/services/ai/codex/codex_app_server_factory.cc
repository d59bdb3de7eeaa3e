#include "quillvane/services/ai/codex/codex_app_server_factory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include "base/async/detach.h"
#include "base/ids/sha256.h"
#include "quillvane/utils/app_logger.h"

extern char** environ;

namespace qv::ai {

namespace fs = std::filesystem;

namespace {

using Kind = AiNoteGenerationFailureKind;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// "v1.2.3" or "1.2.3".
std::optional<std::tuple<long, long, long>> nvmVersion(const std::string& name) {
  std::string_view rest = name;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  long parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0 || digits > 9) return std::nullopt;
    parts[i] = std::stol(std::string(rest.substr(0, digits)));
    rest.remove_prefix(digits);
    if (i < 2) {
      if (rest.empty() || rest.front() != '.') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return std::nullopt;
  return std::make_tuple(parts[0], parts[1], parts[2]);
}

std::vector<fs::path> nvmDirectories(const CodexEnvironment& environment) {
  std::optional<fs::path> nvm;
  if (auto dir = codexVariable(environment, "NVM_DIR"); dir && !dir->empty()) {
    nvm = *dir;
  } else if (auto home = codexVariable(environment, "HOME"); home && !home->empty()) {
    nvm = fs::path(*home) / ".nvm";
  }
  if (!nvm) return {};
  std::vector<fs::path> result = {*nvm / "current" / "bin"};
  std::vector<std::pair<std::tuple<long, long, long>, fs::path>> versions;
  std::error_code error;
  for (fs::directory_iterator it(*nvm / "versions" / "node", error), end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (!it->is_directory(typeError) || it->is_symlink(typeError)) continue;
    if (auto version = nvmVersion(it->path().filename().string())) versions.emplace_back(*version, it->path());
  }
  if (error) return result;
  std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  for (const auto& [version, path] : versions) result.push_back(path / "bin");
  return result;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

CodexEnvironment codexProcessEnvironment() {
  CodexEnvironment result;
  for (char** at = environ; at && *at; ++at) {
    const std::string entry = *at;
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    result.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return result;
}

std::optional<std::string> codexVariable(const CodexEnvironment& environment, std::string_view name) {
  for (const auto& [key, value] : environment) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<fs::path> codexSearchPath(const CodexEnvironment& environment) {
  std::vector<fs::path> result;
  const auto path = codexVariable(environment, "path");
  if (!path || path->empty()) return result;
  for (const std::string& part : split(*path, ':')) {
    const std::string entry = trimmed(part);
    if (entry.empty() || entry.front() != '/') continue;
    result.emplace_back(entry);
  }
  return result;
}

std::vector<fs::path> codexCandidateDirectories(const CodexEnvironment& environment) {
  std::vector<fs::path> all = codexSearchPath(environment);
  for (fs::path& dir : nvmDirectories(environment)) {
    if (dir.is_absolute()) all.push_back(std::move(dir));
  }
  std::vector<fs::path> result;
  std::set<std::string> seen;
  for (const fs::path& dir : all) {
    std::string normal = dir.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (seen.insert(normal).second) result.emplace_back(normal);
  }
  return result;
}

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::optional<fs::path> resolveCodexExecutable(const CodexEnvironment& environment) {
  for (const fs::path& dir : codexCandidateDirectories(environment)) {
    const fs::path candidate = dir / "codex";
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> codexNodeRuntimeDirectory(const fs::path& executable) {
  std::error_code error;
  fs::path resolved = fs::canonical(executable, error);
  if (error) resolved = executable.lexically_normal();
  if (isExecutableFile(executable.parent_path() / "node")) return executable.parent_path();
  std::vector<fs::path> segments(resolved.begin(), resolved.end());
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] != "lib" || segments[i + 1] != "node_modules") continue;
    fs::path bin;
    for (std::size_t j = 0; j < i; ++j) bin /= segments[j];
    bin /= "bin";
    if (isExecutableFile(bin / "node")) return bin;
    return std::nullopt;
  }
  return std::nullopt;
}

std::map<std::string, std::string> codexIsolatedEnvironment(const fs::path& home, const fs::path& executable,
                                                            const CodexEnvironment& parent) {
  std::map<std::string, std::string> result = {{"CODEX_HOME", home.string()}, {"HOME", home.string()}};
  std::vector<std::string> path;
  if (auto node = codexNodeRuntimeDirectory(executable)) path.push_back(node->string());
  for (const fs::path& dir : codexSearchPath(parent)) path.push_back(dir.string());
  if (!path.empty()) {
    std::string joined;
    for (const std::string& dir : path) joined += (joined.empty() ? "" : ":") + dir;
    result["PATH"] = joined;
  }
  for (const char* name : {"LANG", "LC_ALL", "TMPDIR", "TEMP", "TMP", "SYSTEMROOT", "WINDIR", "USERPROFILE"}) {
    if (auto value = codexVariable(parent, name); value && !value->empty()) result[name] = *value;
  }
  if (auto bus = codexVariable(parent, "DBUS_SESSION_BUS_ADDRESS"); bus && !bus->empty() && bus->size() <= 4096) {
    const auto parts = split(*bus, ';');
    if (std::all_of(parts.begin(), parts.end(), [](const std::string& part) { return part.starts_with("unix:"); })) {
      result["DBUS_SESSION_BUS_ADDRESS"] = *bus;
    }
  }
  if (auto runtime = codexVariable(parent, "XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    std::error_code error;
    if (fs::is_directory(*runtime, error)) result["XDG_RUNTIME_DIR"] = *runtime;
  }
  return result;
}

std::optional<std::string> parseCodexVersion(std::string_view text) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t at = 0;
  while (at < text.size() && isSpace(text[at])) ++at;
  constexpr std::string_view prefix = "codex-cli";
  if (text.substr(at).starts_with(prefix) && at + prefix.size() < text.size() && isSpace(text[at + prefix.size()])) {
    at += prefix.size();
    while (at < text.size() && isSpace(text[at])) ++at;
  }
  const std::size_t start = at;
  for (int part = 0; part < 3; ++part) {
    const std::size_t digits = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == digits) return std::nullopt;
    if (part < 2) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
  }
  const std::size_t end = at;
  while (at < text.size() && isSpace(text[at])) ++at;
  if (at != text.size()) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

namespace {

Task<void> readVersionOutput(std::shared_ptr<ChildProcess> process, std::string* into) {
  constexpr std::size_t kKept = 256;
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await process->readLine();
    } catch (const ProcessLineTooLongError&) {
      *into = std::string(kKept + 1, 'x');  // never a version
      continue;
    }
    if (!line) co_return;
    if (into->size() < kKept) *into += (into->empty() ? "" : "\n") + line->substr(0, kKept);
  }
}

Task<void> waitExit(std::shared_ptr<ChildProcess> process, ProcessExit* into) { *into = co_await process->wait(); }

ProcessSpec childSpec(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
                      const fs::path& workingDirectory) {
  ProcessSpec spec(std::move(argv));
  spec.inheritEnvironment = false;
  for (const auto& [name, value] : environment) spec.environment[name] = value;
  spec.workingDirectory = workingDirectory;
  spec.standardError = ErrorStream::kPipe;
  return spec;
}

}  // namespace

namespace {

// Reaps a start-up child at most once, whoever asks first; later askers share
// the outcome.
struct OnceReaper {
  std::shared_ptr<ChildProcess> process;
  std::optional<Completer<void>> done;

  static Task<void> reap(std::shared_ptr<OnceReaper> self) {
    if (!self->done) {
      self->done.emplace();
      detach(run(self->process, *self->done), [](std::exception_ptr) {});
    }
    co_await self->done->future();
  }

  static Task<void> run(std::shared_ptr<ChildProcess> process, Completer<void> done) {
    try {
      co_await reapCodexStartupProcess(process);
      done.complete();
    } catch (...) {
      done.fail(std::current_exception());
    }
  }
};

}  // namespace

Task<std::string> probeCodexVersion(const std::map<std::string, std::string>& environment,
                                    const fs::path& executable, CodexStartup& startup,
                                    const fs::path& workingDirectory) {
  startup.check();
  auto process = std::make_shared<ChildProcess>(
      ChildProcess::start(childSpec({executable.string(), "--version"}, environment, workingDirectory)));
  process->setLineLimit(4096);
  process->setErrorLineLimit(4096);
  auto reaper = std::make_shared<OnceReaper>();
  reaper->process = process;
  startup.own([reaper] { return OnceReaper::reap(reaper); });
  auto output = std::make_shared<std::string>();
  std::exception_ptr failure;
  try {
    detach(discardErrorOutput(process), [](std::exception_ptr) {});
    ProcessExit exit;
    auto reading = std::make_shared<Completer<void>>();
    detach(
        [](std::shared_ptr<ChildProcess> process, std::shared_ptr<std::string> into,
           std::shared_ptr<Completer<void>> done) -> Task<void> {
          try {
            co_await readVersionOutput(process, into.get());
            done->complete();
          } catch (...) {
            done->fail(std::current_exception());
          }
        }(process, output, reading),
        [](std::exception_ptr) {});
    co_await startup.run(waitExit(process, &exit));
    co_await startup.run(reading->future());
    if (!exit.succeeded()) throw AiNoteGenerationException(Kind::runtimeUnsupported);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await OnceReaper::reap(reaper);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  if (output->size() > 256) output->resize(256);
  co_return *output;
}

fs::path codexHomeDirectory(const fs::path& dataDirectory, std::string_view profileKey) {
  return dataDirectory / "codex-app-server" / sha256Hex(profileKey);
}

Task<std::shared_ptr<ProcessCodexAppServerSession>> ProcessCodexAppServerSessionFactory::start(
    std::string profileKey) const {
  CodexStartup startup(options_.budget);
  std::shared_ptr<ProcessCodexAppServerSession> session;
  std::exception_ptr failure;
  try {
    session = co_await startWithLifecycle(std::move(profileKey), startup);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    startup.cancel();
    try {
      co_await startup.drainCleanup();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  startup.finish();
  if (failure) std::rethrow_exception(failure);
  co_return session;
}

Task<std::shared_ptr<ProcessCodexAppServerSession>> ProcessCodexAppServerSessionFactory::startWithLifecycle(
    std::string profileKey, CodexStartup& startup) const {
  if (trimmed(profileKey).empty()) throw AiNoteGenerationException(Kind::invalidConfiguration);
  startup.check();
  const Options options = options_;
  const auto executable = resolveCodexExecutable(options.environment);
  if (!executable) throw AiNoteGenerationException(Kind::runtimeUnavailable);
  if (auto log = options.log ? options.log() : nullptr) {
    log->info("[CODEX] event=executable_resolved path=" + executable->string());
  }
  // Homes live only under the application's data directory: an unset or
  // relative one would put them wherever the working directory is.
  if (!options.dataDirectory.is_absolute()) throw AiNoteGenerationException(Kind::invalidConfiguration);
  const fs::path home = codexHomeDirectory(options.dataDirectory, profileKey);
  const fs::path work = home / "work";
  for (const fs::path& dir : {home, work}) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  startup.check();
  const auto environment = codexIsolatedEnvironment(home, *executable, options.environment);
  const std::string version = co_await probeCodexVersion(environment, *executable, startup, work);
  if (!parseCodexVersion(version)) throw AiNoteGenerationException(Kind::runtimeUnsupported);
  startup.check();
  std::vector<std::string> argv = codexAppServerArguments(options.deployment);
  argv.insert(argv.begin(), executable->string());
  auto session = ProcessCodexAppServerSession::create(home.string(), ChildProcess::start(childSpec(argv, environment, work)),
                                                      work.string(), options.timings);
  startup.own([session] { return session->close(); });
  startup.check();
  co_return session;
}

}  // namespace qv::ai
