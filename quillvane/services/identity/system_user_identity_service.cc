#include "quillvane/services/identity/system_user_identity_service.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text/utf16_order.h"
#include "crdt/hlc.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/dao/user_personal_information_dao.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv {

namespace {

using schema::UserEntity;
using schema::UserPersonalInformationEntity;

constexpr char kRememberedKeyPrefix[] = "quillvane_http_preferred_system_user_v1::";

std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Where the memo of one database lives: keyed by address, checked by a weak
// reference so a database reopened at the same address starts afresh.
struct SelectionMemo {
  std::weak_ptr<schema::Database> database;
  std::string signature;
};

std::map<const schema::Database*, SelectionMemo>& selectionMemos() {
  static std::map<const schema::Database*, SelectionMemo> memos;
  return memos;
}

bool sameIdentity(const UserEntity& a, const UserEntity& b) {
  return a.id == b.id && a.email == b.email && a.type == b.type &&
         nonEmpty(a.authoritativeCanonicalId) == nonEmpty(b.authoritativeCanonicalId);
}

// A received row's member as text: texts as they are, numbers written out.
std::optional<std::string> textMember(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end() || found->is_null()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  return std::nullopt;
}

// 1 or true, 0 or false; anything else none.
std::optional<bool> deletedFlag(const nlohmann::json& row) {
  const auto found = row.find("is_deleted");
  if (found == row.end()) return std::nullopt;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value == 0 || value == 1) return value == 1;
  }
  return std::nullopt;
}

void validateUsersFor(const std::vector<UserEntity>& users, const std::string& canonicalId) {
  for (const UserEntity& user : users) {
    if (!user.id) continue;
    const auto bound = nonEmpty(user.authoritativeCanonicalId);
    if (bound && *bound != canonicalId) throw ForeignSystemUserIdentityException();
  }
}

}  // namespace

struct SystemUserIdentityServiceImpl::Scored {
  UserEntity user;
  int richness = 0;
  std::int64_t epochReferences = 0;
  std::optional<crdt::Hlc> clock;
};

std::string rememberedHttpUserKey(const std::string& canonicalId, const std::string& nodeId) {
  return std::string(kRememberedKeyPrefix) + canonicalId + "::" + nodeId;
}

SystemUserIdentityServiceImpl::SystemUserIdentityServiceImpl(std::shared_ptr<schema::Database> database,
                                                             std::shared_ptr<AppLogger> log,
                                                             std::shared_ptr<PreferenceStore> preferences)
    : database_(std::move(database)),
      log_(log ? std::move(log) : resolveLoggerOrFallback()),
      preferences_(std::move(preferences)) {}

SystemUserIdentityFactory SystemUserIdentityServiceImpl::factory(
    std::function<std::shared_ptr<PreferenceStore>()> preferences) {
  return [preferences = std::move(preferences)](std::shared_ptr<schema::Database> database,
                                                std::shared_ptr<AppLogger> log) -> std::shared_ptr<SystemUserIdentityService> {
    return std::make_shared<SystemUserIdentityServiceImpl>(std::move(database), std::move(log),
                                                           preferences ? preferences() : nullptr);
  };
}

// ---- Resolving

Task<SystemUserResolution> SystemUserIdentityServiceImpl::resolvePreferredSystemUser(
    std::optional<std::string> authoritativeCanonicalId, bool linkAllAliasesToAuthoritativeCanonical) {
  const std::optional<std::string> authoritative = nonEmpty(authoritativeCanonicalId);
  auto& users = database_->usersDao();
  std::vector<UserEntity> system = co_await users.getSystemUsers();
  if (system.empty()) {
    UserEntity created;
    created.type = schema::UserType::system;
    created.authoritativeCanonicalId = authoritative;
    created = co_await users.addUser(std::move(created));
    co_return SystemUserResolution{created, {created.id.value_or("")}, true};
  }
  const UserEntity before = co_await selectPreferredSystemUser(system, authoritative);
  bool linked = false;
  if (authoritative && linkAllAliasesToAuthoritativeCanonical) {
    linked = co_await linkAliases(*authoritative);
    system = co_await users.getSystemUsers();
  }
  const UserEntity after = co_await selectPreferredSystemUser(system, authoritative);
  SystemUserResolution resolution;
  resolution.user = after;
  resolution.changed = linked || !sameIdentity(before, after);
  for (const UserEntity& user : system) resolution.aliasIds.push_back(user.id.value_or(""));
  co_return resolution;
}

Task<UserPersonalInformationEntity> SystemUserIdentityServiceImpl::resolveMergedPersonalInformation(
    std::vector<std::string> aliasIds, std::string userId) {
  auto& dao = database_->userPersonalInformationDao();
  std::optional<UserPersonalInformationEntity> own = co_await dao.getUserPersonalInformation(userId);
  UserPersonalInformationEntity merged = own ? *own : UserPersonalInformationEntity{};
  merged.userId = userId;
  for (const std::string& alias : aliasIds) {
    if (alias == userId) continue;
    std::optional<UserPersonalInformationEntity> other = co_await dao.getUserPersonalInformation(alias);
    if (!other) continue;
    for (auto field : {&UserPersonalInformationEntity::email, &UserPersonalInformationEntity::firstName,
                       &UserPersonalInformationEntity::lastName, &UserPersonalInformationEntity::username}) {
      if ((merged.*field).empty()) merged.*field = (*other).*field;
    }
    merged.isEmailVerified = merged.isEmailVerified || other->isEmailVerified;
  }
  co_return merged;
}

// ---- Linking and validation

Task<void> SystemUserIdentityServiceImpl::validateAliasesForCanonical(std::string canonicalId) {
  if (canonicalId.empty()) throw FormatError(kCanonicalPrincipalUnavailable);
  const std::vector<UserEntity> system = co_await database_->usersDao().getSystemUsers();
  validateUsersFor(system, canonicalId);
}

Task<recovery::LocalIdentityOwnershipEvidence> SystemUserIdentityServiceImpl::readOwnershipEvidence(
    std::string canonicalId) {
  const auto begin = canonicalId.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) throw FormatError(kCanonicalPrincipalUnavailable);
  std::vector<std::string> system;
  for (const UserEntity& user : co_await database_->usersDao().getSystemUsers()) {
    if (user.id) system.push_back(*user.id);
  }
  schema::Database& database = *database_;
  auto read = [&database]() -> Task<sqlite::Rows> {
    return database.connection().select(
        "SELECT DISTINCT user_id FROM epochs WHERE visibility = 'private' AND (workspace_id IS NULL OR "
        "workspace_id = '')");
  };
  const sqlite::Rows rows = co_await database.withDeletedRecords(read);
  std::vector<std::string> history;
  for (const sqlite::Row& row : rows) {
    const auto* id = std::get_if<std::string>(&row.values()[0]);
    if (!id || id->find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    history.push_back(*id);
  }
  co_return recovery::LocalIdentityOwnershipEvidence::fromAliasIds(std::move(system), std::move(history));
}

Task<bool> SystemUserIdentityServiceImpl::linkAliases(std::string canonicalId) {
  auto body = [this, canonicalId] { return linkAliasesInTransaction(canonicalId); };
  const bool changed = co_await database_->connection().transaction(body);
  co_return changed;
}

Task<bool> SystemUserIdentityServiceImpl::linkAliasesInTransaction(std::string canonicalId) {
  auto& users = database_->usersDao();
  std::vector<UserEntity> system = co_await users.getSystemUsers();
  validateUsersFor(system, canonicalId);
  bool changed = false;
  for (UserEntity& user : system) {
    if (!user.id || user.authoritativeCanonicalId == canonicalId) continue;
    user.authoritativeCanonicalId = canonicalId;
    co_await users.updateUser(user);
    log_->trace("[IDENTITY] linked local system user " + *user.id + " to canonical principal " + canonicalId);
    changed = true;
  }
  co_return changed;
}

// ---- Selection

Task<std::vector<SystemUserIdentityServiceImpl::Scored>> SystemUserIdentityServiceImpl::scoreUsers(
    const std::vector<UserEntity>& users) {
  std::set<std::string> ids;
  for (const UserEntity& user : users) {
    if (user.id) ids.insert(*user.id);
  }
  std::map<std::string, std::int64_t> references;
  auto readReferences = [this]() -> Task<sqlite::Rows> {
    return database_->connection().select("SELECT user_id FROM epochs");
  };
  const sqlite::Rows epochRows = co_await database_->withDeletedRecords(readReferences);
  for (const auto& row : epochRows) {
    if (const auto* id = std::get_if<std::string>(&row[0]); id && ids.contains(*id)) ++references[*id];
  }

  std::map<std::string, crdt::Hlc> clocks;
  std::exception_ptr clockFailure;
  try {
    crdt::ChangesetFilter filter;
    filter.onlyTables = std::vector<std::string>{"users"};
    const crdt::Changeset changeset = co_await database_->getChangeset(filter);
    for (const auto& [table, rows] : changeset) {
      for (const auto& row : rows) {
        const std::string* id = nullptr;
        std::optional<crdt::Hlc> clock;
        for (const auto& [column, value] : row) {
          if (column == "id") id = std::get_if<std::string>(&value);
          if (column == "hlc") {
            if (const auto* text = std::get_if<std::string>(&value)) clock = crdt::Hlc::parse(*text);
            if (const auto* hlc = std::get_if<crdt::Hlc>(&value)) clock = *hlc;
          }
        }
        if (id && clock) clocks.insert_or_assign(*id, *clock);
      }
    }
  } catch (...) {
    clockFailure = std::current_exception();
  }
  if (clockFailure) clocks.clear();

  auto& informationDao = database_->userPersonalInformationDao();
  std::vector<Scored> scored;
  for (const UserEntity& user : users) {
    Scored entry;
    entry.user = user;
    entry.richness = user.email.empty() ? 0 : 1;
    if (user.id) {
      const auto information = co_await informationDao.getUserPersonalInformation(*user.id);
      if (information) {
        for (const std::string* text : {&information->email, &information->firstName, &information->lastName,
                                        &information->username}) {
          if (!text->empty()) ++entry.richness;
        }
        if (information->isEmailVerified) ++entry.richness;
      }
      if (const auto found = references.find(*user.id); found != references.end()) entry.epochReferences = found->second;
      if (const auto found = clocks.find(*user.id); found != clocks.end()) entry.clock = found->second;
    }
    scored.push_back(std::move(entry));
  }
  co_return scored;
}

Task<std::optional<std::string>> SystemUserIdentityServiceImpl::countingRememberedUser(
    const std::vector<UserEntity>& users, const std::optional<std::string>& target) {
  if (!target || !preferences_) co_return std::nullopt;
  const auto key = rememberedKey(*target);
  if (!key) co_return std::nullopt;
  const std::optional<std::string> remembered = preferences_->getString(*key);
  if (!remembered) co_return std::nullopt;
  const bool counts = std::any_of(users.begin(), users.end(), [&](const UserEntity& user) {
    return user.id == remembered && nonEmpty(user.authoritativeCanonicalId) == target;
  });
  if (counts) co_return remembered;
  co_await preferences_->remove(*key);
  co_return std::nullopt;
}

Task<UserEntity> SystemUserIdentityServiceImpl::selectPreferredSystemUser(std::vector<UserEntity> users,
                                                                          std::optional<std::string> authoritative) {
  std::optional<std::string> target = authoritative;
  if (!target) {
    std::set<std::string> distinct;
    for (const UserEntity& user : users) {
      if (const auto id = nonEmpty(user.authoritativeCanonicalId)) distinct.insert(*id);
    }
    if (distinct.size() == 1) target = *distinct.begin();
  }
  const std::optional<std::string> remembered = co_await countingRememberedUser(users, target);
  std::vector<Scored> ordered = co_await scoreUsers(users);

  const auto priority = [&](const Scored& entry) {
    return authoritative && nonEmpty(entry.user.authoritativeCanonicalId) == authoritative ? 0 : 1;
  };
  std::stable_sort(ordered.begin(), ordered.end(), [&](const Scored& a, const Scored& b) {
    if (priority(a) != priority(b)) return priority(a) < priority(b);
    if (remembered && a.user.id != b.user.id) {
      const bool aRemembered = a.user.id == remembered;
      const bool bRemembered = b.user.id == remembered;
      if (aRemembered != bRemembered) return aRemembered;
    }
    if (a.richness != b.richness) return a.richness > b.richness;
    if (a.epochReferences != b.epochReferences) return a.epochReferences > b.epochReferences;
    if (a.clock.has_value() != b.clock.has_value()) return a.clock.has_value();
    if (a.clock && *a.clock != *b.clock) return *a.clock < *b.clock;
    return compareUtf16(a.user.id.value_or(""), b.user.id.value_or("")) < 0;
  });
  logSelection(authoritative, ordered);
  co_return ordered.front().user;
}

void SystemUserIdentityServiceImpl::logSelection(const std::optional<std::string>& authoritative,
                                                 const std::vector<Scored>& ordered) {
  std::string signature = authoritative.value_or("none");
  std::string listed;
  for (const Scored& entry : ordered) {
    const std::string id = entry.user.id.value_or("");
    const std::string canonical = entry.user.authoritativeCanonicalId.value_or("");
    signature += "|" + id + ":" + canonical + ":" + std::to_string(entry.richness) + ":" +
                 std::to_string(entry.epochReferences);
    if (!listed.empty()) listed += ", ";
    listed += "{id=" + id + ",canonical_id=" + canonical + ",profile_score=" + std::to_string(entry.richness) +
              ",epoch_refs=" + std::to_string(entry.epochReferences) + "}";
  }
  auto& memos = selectionMemos();
  for (auto it = memos.begin(); it != memos.end();) {
    it = it->second.database.expired() ? memos.erase(it) : std::next(it);
  }
  SelectionMemo& memo = memos[database_.get()];
  if (memo.database.lock() == database_ && memo.signature == signature) return;
  memo = SelectionMemo{database_, signature};
  log_->trace("[IDENTITY] preferred-user selection canonical_id=" + authoritative.value_or("none") +
              " selected=" + ordered.front().user.id.value_or("") + " candidates=" + std::to_string(ordered.size()) +
              " ordered=" + listed);
}

// ---- The remembered HTTP user

std::optional<std::string> SystemUserIdentityServiceImpl::rememberedKey(const std::string& canonicalId) const {
  return rememberedHttpUserKey(canonicalId, database_->nodeId());
}

Task<bool> SystemUserIdentityServiceImpl::rememberHttpPrincipalUser(std::string canonicalId,
                                                                   std::vector<nlohmann::json> receivedUsers) {
  if (!preferences_) co_return false;
  co_await database_->ensureOpen();
  const std::vector<UserEntity> local = co_await database_->usersDao().getSystemUsers();
  const std::string key = rememberedHttpUserKey(canonicalId, database_->nodeId());
  const std::optional<std::string> remembered = preferences_->getString(key);
  const auto belongs = [&](const std::string& id) {
    return std::any_of(local.begin(), local.end(), [&](const UserEntity& user) {
      return user.id == id && user.authoritativeCanonicalId == canonicalId;
    });
  };
  std::set<std::string> excluded;
  for (const auto& row : receivedUsers) {
    const auto id = textMember(row, "id");
    if (!id) continue;
    const auto canonical = textMember(row, "canonical_id");
    const auto type = textMember(row, "type");
    const auto deleted = deletedFlag(row);
    if ((canonical && *canonical != canonicalId) || (type && *type != "system") || deleted == true) {
      excluded.insert(*id);
    }
  }
  if (remembered && belongs(*remembered) && !excluded.contains(*remembered)) co_return false;
  bool removed = false;
  if (remembered) {
    co_await preferences_->remove(key);
    removed = true;
  }
  std::set<std::string> candidates;
  for (const auto& row : receivedUsers) {
    const auto id = textMember(row, "id");
    if (!id || textMember(row, "canonical_id") != canonicalId || textMember(row, "type") != "system" ||
        deletedFlag(row) != false || excluded.contains(*id) || !belongs(*id)) {
      continue;
    }
    candidates.insert(*id);
  }
  if (candidates.size() == 1) {
    co_await preferences_->setString(key, *candidates.begin());
    co_return true;
  }
  co_return removed;
}

}  // namespace qv
