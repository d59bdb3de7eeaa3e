#include "testing/fakes/fake_multica.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace qv::test {
namespace {

constexpr std::size_t kLimit = 2097152;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string param(const FakeMultica::Request& request, const std::string& name) {
  auto found = request.params.find(name);
  return found == request.params.end() ? std::string() : found->second;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

// The same JSON text with blanks before its last character, to `size` bytes.
std::string paddedTo(std::string text, std::size_t size) {
  if (text.size() < size) text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

}  // namespace

struct FakeMultica::Answer {
  enum class Pace { now, slowHead, slowBody, chunked };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Pace pace = Pace::now;
};

std::optional<std::string> FakeMultica::Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

FakeMultica::Workspace FakeMultica::eng() {
  return {kEngId,
          "eng",
          "Eng",
          {{"todo", "To do", "unstarted"}, {"in_progress", "In progress", "started"}, {"done", "Done", "completed"}},
          {{"ENG-7", "Fix login", kUserId, "in_progress"}}};
}

FakeMultica::FakeMultica() : server_(std::make_unique<httplib::Server>()) {
  workspaces_ = {eng()};
  server_->Get(".*", [this](const httplib::Request& raw, httplib::Response& response) {
    Request request;
    request.path = raw.path;
    request.params.insert(raw.params.begin(), raw.params.end());
    for (const auto& [name, value] : raw.headers) request.headers.emplace_back(name, value);
    {
      std::lock_guard lock(mutex_);
      log_.push_back(request);
    }
    Answer answer = this->answer(request);
    if (answer.pace == Answer::Pace::slowHead) waitForRelease();
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (answer.pace == Answer::Pace::slowBody || answer.pace == Answer::Pace::chunked) {
      const bool slow = answer.pace == Answer::Pace::slowBody;
      auto body = std::make_shared<std::string>(std::move(answer.body));
      response.set_chunked_content_provider("application/json", [this, body, slow](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        if (slow && offset == 1) waitForRelease();
        const std::size_t step = slow && offset == 0 ? 1 : std::min<std::size_t>(64 * 1024, body->size() - offset);
        return sink.write(body->data() + offset, step);
      });
      return;
    }
    response.set_content(answer.body, "application/json");
  });
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("The Multica stand-in could not bind to 127.0.0.1.");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("The Multica stand-in did not start.");
    std::this_thread::yield();
  }
}

FakeMultica::~FakeMultica() { stop(); }

std::string FakeMultica::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeMultica::setWorkspaces(std::vector<Workspace> workspaces) {
  std::lock_guard lock(mutex_);
  workspaces_ = std::move(workspaces);
}

void FakeMultica::setShape(Shape shape) {
  std::lock_guard lock(mutex_);
  shape_ = shape;
}

void FakeMultica::setUserId(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  user_id_ = std::move(id);
}

void FakeMultica::fail(const std::string& path, Fault fault, std::optional<std::string> identity) {
  std::lock_guard lock(mutex_);
  faults_[{path, identity.value_or("")}] = fault;
}

void FakeMultica::answerRaw(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  raw_[path] = {status, std::move(body)};
}

void FakeMultica::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  raw_.clear();
}

void FakeMultica::release() {
  {
    std::lock_guard lock(mutex_);
    released_flag_ = true;
  }
  released_.notify_all();
}

void FakeMultica::waitForRelease() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return released_flag_ || stopping_; });
}

std::vector<FakeMultica::Request> FakeMultica::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<FakeMultica::Request> FakeMultica::requestsOf(const std::string& path) const {
  std::vector<Request> found;
  for (const Request& request : requests()) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

std::size_t FakeMultica::requestCount() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

void FakeMultica::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  released_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Called with the lock held.
const FakeMultica::Workspace* FakeMultica::workspaceNamedBy(const Request& request) const {
  const std::optional<std::string> id = request.header("X-Workspace-ID");
  const std::optional<std::string> slug = request.header("X-Workspace-Slug");
  for (const Workspace& workspace : workspaces_) {
    if ((id && *id == workspace.id) || (slug && *slug == workspace.slug)) return &workspace;
  }
  return nullptr;
}

FakeMultica::Answer FakeMultica::answer(const Request& request) {
  std::lock_guard lock(mutex_);
  auto error = [](int status, const std::string& message) {
    return Answer{status, nlohmann::json{{"error", message}}.dump(), {}, Answer::Pace::now};
  };
  if (request.header("Authorization") != std::string("Bearer ") + kToken) return error(401, "invalid token");
  const bool names_workspace = request.header("X-Workspace-ID") || request.header("X-Workspace-Slug");
  const bool workspace_path = request.path == "/api/issue-statuses" || request.path == "/api/issues";
  if (request.path != "/api/workspaces" && request.path != "/api/me" && !workspace_path) return error(404, "not found");
  if (!workspace_path && names_workspace) return error(400, "this path takes no workspace");
  const Workspace* workspace = workspace_path ? workspaceNamedBy(request) : nullptr;
  if (workspace_path && workspace == nullptr) return error(404, "workspace not found");

  // The regular answer.
  Answer answer;
  nlohmann::json body;
  if (request.path == "/api/workspaces") {
    body = nlohmann::json::array();
    for (const Workspace& each : workspaces_) body.push_back({{"id", each.id}, {"slug", each.slug}, {"name", each.name}});
    if (shape_ == Shape::wrapped) body = nlohmann::json{{"workspaces", body}};
  } else if (request.path == "/api/me") {
    if (!user_id_) return error(500, "no user");
    body = {{"id", *user_id_}, {"name", "Dev"}};
  } else if (request.path == "/api/issue-statuses") {
    body = {{"statuses", nlohmann::json::array()}};
    for (const Status& status : workspace->statuses) {
      body["statuses"].push_back({{"key", status.key}, {"name", status.name}, {"category", status.category}});
    }
  } else {
    const std::size_t limit = std::stoul(param(request, "limit").empty() ? "100" : param(request, "limit"));
    const std::size_t offset = std::stoul(param(request, "offset").empty() ? "0" : param(request, "offset"));
    const std::string assignee = param(request, "assignee_id");
    const std::vector<std::string> statuses = split(param(request, "statuses"));
    std::vector<const Issue*> matching;
    for (const Issue& issue : workspace->issues) {
      if (!assignee.empty() && issue.assigneeId != assignee) continue;
      if (!statuses.empty() && std::find(statuses.begin(), statuses.end(), issue.statusKey) == statuses.end()) continue;
      matching.push_back(&issue);
    }
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t i = offset; i < matching.size() && i < offset + limit; ++i) {
      page.push_back({{"identifier", matching[i]->identifier}, {"title", matching[i]->title}, {"status", matching[i]->statusKey}});
    }
    if (shape_ == Shape::wrapped) {
      body = {{"issues", page}, {"has_more", offset + page.size() < matching.size()}, {"total", matching.size()}};
    } else {
      body = page;
    }
  }
  answer.body = body.dump();

  if (auto raw = raw_.find(request.path); raw != raw_.end()) {
    return Answer{raw->second.first, raw->second.second, {}, Answer::Pace::now};
  }
  auto fault = faults_.find({request.path, ""});
  if (fault == faults_.end() && workspace != nullptr) {
    fault = faults_.find({request.path, workspace->id});
    if (fault == faults_.end()) fault = faults_.find({request.path, workspace->slug});
  }
  if (fault == faults_.end()) return answer;
  switch (fault->second) {
    case Fault::movedPermanently:
      return Answer{301, "{}", {{"Location", baseUrl() + "/elsewhere"}}, Answer::Pace::now};
    case Fault::found:
      return Answer{302, answer.body, {{"Location", "https://attacker.example/collect"}}, Answer::Pace::now};
    case Fault::notModified:
      return Answer{304, "", {}, Answer::Pace::now};
    case Fault::unauthorized:
      return error(401, "token revoked");
    case Fault::forbidden:
      return error(403, "forbidden");
    case Fault::badRequest:
      return error(400, "bad filter");
    case Fault::serverError:
      return error(500, "internal");
    case Fault::exactLimitBody:
      return Answer{200, paddedTo(answer.body, kLimit), {}, Answer::Pace::chunked};
    case Fault::overLimitBody:
      return Answer{200, paddedTo(answer.body, kLimit + 1), {}, Answer::Pace::chunked};
    case Fault::slowHead:
      answer.pace = Answer::Pace::slowHead;
      return answer;
    case Fault::slowBody:
      answer.pace = Answer::Pace::slowBody;
      return answer;
    case Fault::invalidUtf8:
      return Answer{200, "{\"workspaces\":[{\"id\":\"\xff\xfe\",\"slug\":\"x\",\"name\":\"x\"}]}", {}, Answer::Pace::now};
    case Fault::stuckPage:
      return Answer{200, R"({"issues":[],"has_more":true})", {}, Answer::Pace::now};
  }
  return answer;
}

}  // namespace qv::test
