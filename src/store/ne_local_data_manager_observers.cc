// The observer registry of NELocalDataManager: registrations in the table
// NotificationListeners, the rules of the wildcard "ALL_NOTIFICATION", the
// lookup of the observers of a notification and the external types.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "notifications/ne_observers.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/listener_query.h"
#include "store/ne_local_data_manager.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NELocalDataManager";

constexpr char kListenersTable[] = "NotificationListeners";
// The most lookups kept between posts (each of one application id, type and
// subtype); past it they are forgotten and read again.
constexpr std::size_t kMaxKeptLookups = 256;
constexpr char kAll[] = "ALL_NOTIFICATION";
constexpr char16_t kAllWide[] = u"ALL_NOTIFICATION";
constexpr char16_t kNullTypeWide[] = u"NULL_TYPE";
constexpr char16_t kAnyWide[] = u"*";

// Columns of a registration, in the order getListeners reads them.
constexpr char kListenerColumns[] = "Type,SubType,AppID,Observer,SourceID,SourceVersion,External,Conditions";
// The four lookups as four searches of observerBasedIndex, joined by UNION
// ALL: the same rows as "Type IN (?,?) AND SubType IN (?,?)", without the two
// temporary tables SQLite builds for IN lists of bound values, which cost a
// temporary b-tree (and its memory) for every notification signalled. A row
// that two lookups share comes twice; the first one found for a target is the
// one kept.
constexpr char kObserversForQuery[] =
    "SELECT Type,SubType,AppID,Observer,SourceID,SourceVersion,External,Conditions FROM NotificationListeners "
    "WHERE AppID=?1 AND Type=?2 AND SubType=?4 UNION ALL "
    "SELECT Type,SubType,AppID,Observer,SourceID,SourceVersion,External,Conditions FROM NotificationListeners "
    "WHERE AppID=?1 AND Type=?2 AND SubType=?5 UNION ALL "
    "SELECT Type,SubType,AppID,Observer,SourceID,SourceVersion,External,Conditions FROM NotificationListeners "
    "WHERE AppID=?1 AND Type=?3 AND SubType=?4 UNION ALL "
    "SELECT Type,SubType,AppID,Observer,SourceID,SourceVersion,External,Conditions FROM NotificationListeners "
    "WHERE AppID=?1 AND Type=?3 AND SubType=?5";
constexpr std::size_t kListenerColumnCount = 8;

// The wildcard rows of one observer in one application, as (Type, SubType)
// pairs. The equalities on Observer and AppID make it one search of
// listenerObserverIndex (the primary key, led by Type and SubType, serves no
// OR of the two), so the check of a row reads that observer's few rows and
// not every wildcard row of the application.
constexpr char kObserverWildcardRows[] =
    "SELECT Type, SubType FROM NotificationListeners WHERE Observer = ? AND AppID = ? AND SourceID = ? AND "
    "SourceVersion = ? AND (Type = 'ALL_NOTIFICATION' OR SubType = 'ALL_NOTIFICATION')";
// Whether the observer holds the full wildcard in one application.
constexpr char kObserverFullWildcard[] =
    "SELECT Observer FROM NotificationListeners WHERE Type = 'ALL_NOTIFICATION' AND SubType = 'ALL_NOTIFICATION' "
    "AND Observer = ? AND AppID = ? AND SourceID = ? AND SourceVersion = ? LIMIT 1";
constexpr char kExternalTypes[] = "SELECT DISTINCT Type, SubType FROM NotificationListeners WHERE External='1'";

// Whether the (Type, SubType) pairs hold (type, subtype).
bool holdsPair(const ValueList& pairs, const std::string& type, const std::string& subtype) {
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i] == type && pairs[i + 1] == subtype) return true;
  }
  return false;
}

NELocalDataManager::ListenerKey keyOf(const INEObservers& observer) {
  return {vosk::toUtf8(observer.target().observerNamespace), vosk::toUtf8(observer.sourceId()),
          vosk::toUtf8(observer.sourceVersion())};
}

bool isWildcard(const std::string& value) { return value.empty() || value == kAll; }

std::u16string reportedType(const std::string& value) {
  return value == kAll ? std::u16string(kAnyWide) : vosk::toWide(value);
}

}  // namespace

bool NELocalDataManager::registerObservers(const std::vector<std::unique_ptr<INEObservers>>& observers) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  bool written = true;
  for (const std::unique_ptr<INEObservers>& observer : observers) {
    if (observer == nullptr) continue;
    if (!unregisterObserverRows(*observer)) written = false;
    if (!writeRegistrationRows(*observer)) written = false;
  }
  // Refused rows are no failure. The rows that went in are kept even when
  // another failed (logged there), but the list then counts as not done;
  // a COMMIT that fails leaves every registration of the list as it was.
  if (!database_->commitOrRollback()) {
    logRegistryCommitFailure();
    return false;
  }
  return written;
}

bool NELocalDataManager::registerObserver(const INEObservers& observer) {
  // The removal of the old rows and the new rows are one transaction under
  // the lock (re-entrant): either the new registration is stored whole or
  // the old one stays as it was.
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  const bool removed = unregisterObserverRows(observer);
  const bool written = removed && writeRegistrationRows(observer);
  if (!endWrite(written)) {
    if (written) logRegistryCommitFailure();
    return false;
  }
  return true;
}

bool NELocalDataManager::unregisterObserver(const INEObservers& observer) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  if (!endWrite(unregisterObserverRows(observer))) {
    logRegistryCommitFailure();
    return false;
  }
  return true;
}

void NELocalDataManager::logRegistryCommitFailure() {
  vosk::logEngine(40, kComponent, u"Not able to save the observer registrations in local db. Error msg - %s",
                  vosk::toWide(database_->lastError()));
}

bool NELocalDataManager::writeRegistrationRows(const INEObservers& observer) {
  platform::CriticalSectionLock guard(lock_);
  lookups_.clear();
  const ObserverTarget target = observer.target();
  const ListenerKey key = keyOf(observer);
  bool result = true;
  for (const std::u16string& appId : observer.appIds()) {
    std::string type = vosk::toUtf8(observer.type());
    if (type.empty()) {
      vosk::logEngine(20, kComponent,
                      u"Notification Type field is empty for observer:%s. Registering observer for receiving all "
                      u"the notifications types",
                      target.observerNamespace);
      type = kAll;
    }
    std::string subtype = vosk::toUtf8(observer.subType());
    if (subtype.empty()) {
      vosk::logEngine(20, kComponent,
                      u"Notification SubType field is empty for observer:%s. Registering observer for receiving all "
                      u"the notifications Subtypes",
                      target.observerNamespace);
      subtype = kAll;
    }
    const std::string appId8 = vosk::toUtf8(appId);
    if (checkRegistration(type, subtype, appId8, key)) {
      ColumnMap row{
          {"Type", type},
          {"SubType", subtype},
          {"AppID", appId8},
          {"Observer", key.observer},
          {"SourceID", key.sourceId},
          {"SourceVersion", key.sourceVersion},
          {"External", observer.external() ? "1" : "0"},
          {"Conditions", vosk::toUtf8(observer.conditions())},
      };
      SqliteDBWrapper::quoteColumnValues(row);
      if (!database_->insertOrReplaceRow(row, kListenersTable)) {
        result = false;
        vosk::logEngine(40, kComponent,
                        u"Not able to register the observer (%s) in local db. Error code - %d, and Error msg - %s",
                        target.observerNamespace, 0, vosk::toWide(database_->lastError()));
      }
    }
  }
  return result;
}

bool NELocalDataManager::checkRegistration(const std::string& type, const std::string& subtype,
                                           const std::string& appId, const ListenerKey& key) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;

  // Only the observer's own rows count: another sender's registration of the
  // same namespace neither blocks this one nor is replaced by it.
  ValueList wildcards;
  if (database_->queryBound(wildcards, kObserverWildcardRows, {key.observer, appId, key.sourceId, key.sourceVersion}) !=
      0) {
    wildcards.clear();
  }
  const std::u16string observerName = vosk::toWide(key.observer);
  if (holdsPair(wildcards, kAll, kAll)) {
    vosk::logEngine(40, kComponent,
                    u"Observer: %s is already registered for ALL_NOTIFICATION type/subtype. Observer registration "
                    u"ignored",
                    observerName);
    return false;
  }
  if (holdsPair(wildcards, kAll, subtype)) {
    vosk::logEngine(40, kComponent,
                    u"Observer: %s is already registered for ALL_NOTIFICATION type. Cannot register Observer for "
                    u"another type",
                    observerName);
    return false;
  }
  if (holdsPair(wildcards, type, kAll)) {
    vosk::logEngine(40, kComponent,
                    u"Observer: %s is already registered for ALL_NOTIFICATION subType. Cannot register Observer for "
                    u"another subtype",
                    observerName);
    return false;
  }

  // A wildcard replaces the narrower rows of the same observer in this
  // application.
  const bool typeAll = isWildcard(type);
  const bool subtypeAll = isWildcard(subtype);
  if (typeAll || subtypeAll) {
    ColumnMap where{{"Observer", key.observer},
                    {"AppID", appId},
                    {"SourceID", key.sourceId},
                    {"SourceVersion", key.sourceVersion}};
    if (typeAll && !subtypeAll) where.emplace("SubType", subtype);
    if (subtypeAll && !typeAll) where.emplace("Type", type);
    SqliteDBWrapper::quoteColumnValues(where);
    (void)database_->deleteRows(where, kListenersTable, " = ");
  }
  return true;
}

bool NELocalDataManager::checkUnregistration(const std::string& appId, const ListenerKey& key) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  ValueList fullWildcard;
  if (database_->queryBound(fullWildcard, kObserverFullWildcard, {key.observer, appId, key.sourceId, key.sourceVersion}) ==
          0 &&
      !fullWildcard.empty()) {
    vosk::logEngine(40, kComponent,
                    u"Observer %s: is registered for type = \"ALL_NOTIFICATION\" and subtype = \"ALL_NOTIFICATION\" "
                    u".It can be unregistered with \"ALL_NOTIFICATION\" type and subtype parameters values only",
                    vosk::toWide(key.observer));
    return false;
  }
  return true;
}

bool NELocalDataManager::unregisterObserverRows(const INEObservers& observer) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  lookups_.clear();
  const ObserverTarget target = observer.target();
  const ListenerKey key = keyOf(observer);
  const std::string type = vosk::toUtf8(observer.type());
  const std::string subtype = vosk::toUtf8(observer.subType());
  // Only the literal wildcard on both sides may remove a full-wildcard row;
  // an empty type or subtype does not count here.
  const bool fullWildcard = type == kAll && subtype == kAll;
  bool removed = true;
  for (const std::u16string& appId : observer.appIds()) {
    ColumnMap where{
        {"AppID", vosk::toUtf8(appId)},
        {"Observer", key.observer},
        {"SourceID", key.sourceId},
        {"SourceVersion", key.sourceVersion},
    };
    if (!isWildcard(type)) where.emplace("Type", type);
    if (!isWildcard(subtype)) where.emplace("SubType", subtype);
    if (!fullWildcard && !checkUnregistration(where.at("AppID"), key)) continue;
    SqliteDBWrapper::quoteColumnValues(where);
    if (!database_->deleteRows(where, kListenersTable, " = ")) {
      removed = false;
      vosk::logEngine(40, kComponent,
                      u"Not able to unregister the observer (%s) in local db. Error code - %d, and Error msg - %s",
                      target.observerNamespace, 0, vosk::toWide(database_->lastError()));
    }
  }
  return removed;
}

bool NELocalDataManager::getListeners(ListenerQuery& query) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  const auto lookedUp = [](const std::u16string& value) {
    return value.empty() || value == kNullTypeWide ? std::string(kAll) : vosk::toUtf8(value);
  };
  ColumnMap where{
      {"Type", lookedUp(query.type)},
      {"SubType", lookedUp(query.subtype)},
      {"AppID", vosk::toUtf8(query.appId)},
  };
  SqliteDBWrapper::quoteColumnValues(where);
  ValueList values;
  if (!database_->selectValues(kListenerColumns, where, kListenersTable, values, " = ")) {
    vosk::logEngine(10, kComponent, u"Not able to get the listeners from local db. Error msg - %s",
                    vosk::toWide(database_->lastError()));
    vosk::logEngine(10, kComponent, u"The type is %s and subtype is %s", query.type, query.subtype);
    return false;
  }
  for (std::size_t i = 0; i + kListenerColumnCount <= values.size(); i += kListenerColumnCount) {
    // Conditions (values[i + 7]) are read but not kept.
    ObserverTarget target{vosk::toWide(values[i + 3]), vosk::toWide(values[i + 4]), vosk::toWide(values[i + 5]),
                          static_cast<uint8_t>(values[i + 6] == "1" ? 1 : 0)};
    query.observers.emplace_back(vosk::toWide(values[i]), vosk::toWide(values[i + 1]),
                                 std::vector<std::u16string>{vosk::toWide(values[i + 2])}, std::move(target));
  }
  return true;
}

// The observers, the lookups that found none and the error text they logged.
struct NELocalDataManager::ObserverLookup {
  ObserversByTarget found;
  bool any = false;
  std::vector<std::pair<std::u16string, std::u16string>> missing;
  std::u16string error;
};

std::shared_ptr<const NELocalDataManager::ObserverLookup> NELocalDataManager::readObserverLookup(
    const std::u16string& appId, const std::u16string& type, const std::u16string& subtype, bool& readWhole) {
  auto read = std::make_shared<ObserverLookup>();
  const auto lookedUp = [](const std::u16string& value) {
    return value.empty() || value == kNullTypeWide ? std::string(kAll) : vosk::toUtf8(value);
  };
  // From the most specific registration to the least: the first one
  // found for a target is the one kept.
  const std::pair<std::u16string, std::u16string> lookups[] = {
      {type, subtype},
      {type, kAllWide},
      {kAllWide, subtype},
      {kAllWide, kAllWide},
  };
  // One statement reads the rows of all four lookups (each notification
  // signalled asks for them): one parse and one lock of the file instead
  // of four. The rows are then taken lookup by lookup, as four reads would.
  ValueList values;
  // The values are bound, so that one prepared statement serves every type.
  const int32_t rc = database_->queryBound(values, kObserversForQuery,
                                           {vosk::toUtf8(appId), lookedUp(type), kAll, lookedUp(subtype), kAll});
  readWhole = rc == 0 || rc == kSqlNoRows;
  read->error = vosk::toWide(rc == 0 ? SqliteDBWrapper::errorTextForCode(kSqlNoRows) : database_->lastError());
  for (const auto& [lookupType, lookupSubtype] : lookups) {
    const std::string wantedType = lookedUp(lookupType);
    const std::string wantedSubtype = lookedUp(lookupSubtype);
    bool found = false;
    for (std::size_t i = 0; rc == 0 && i + kListenerColumnCount <= values.size(); i += kListenerColumnCount) {
      if (values[i] != wantedType || values[i + 1] != wantedSubtype) continue;
      found = true;
      // Conditions (values[i + 7]) are read but not kept.
      ObserverTarget target{vosk::toWide(values[i + 3]), vosk::toWide(values[i + 4]), vosk::toWide(values[i + 5]),
                            static_cast<uint8_t>(values[i + 6] == "1" ? 1 : 0)};
      if (read->found.count(target) != 0) continue;
      NEObservers observer(vosk::toWide(values[i]), vosk::toWide(values[i + 1]),
                           std::vector<std::u16string>{vosk::toWide(values[i + 2])}, target);
      read->found.emplace(std::move(target), std::move(observer));
    }
    if (found) {
      read->any = true;
    } else {
      read->missing.emplace_back(lookupType, lookupSubtype);
    }
  }
  return read;
}

void NELocalDataManager::forgetLookupsOfAnotherConnection() {
  const uint64_t connection = database_->statements().connectionSerial();
  if (lookupSerial_ == sessionSerial_ && lookupConnection_ == connection) return;
  lookups_.clear();
  lookupSerial_ = sessionSerial_;
  lookupConnection_ = connection;
  lookupDataVersion_.clear();
}

bool NELocalDataManager::checkKeptLookups() {
  forgetLookupsOfAnotherConnection();
  // Another connection's commit changes the file's data version; this
  // connection's own changes of the registrations forget the lookups as
  // they are written.
  ValueList version;
  if (database_->queryBound(version, "PRAGMA data_version", {}) != 0 || version.size() != 1) {
    lookups_.clear();
    lookupDataVersion_.clear();
    lookupsChecked_ = false;
    return false;
  }
  if (version.front() != lookupDataVersion_) {
    lookups_.clear();
    lookupDataVersion_ = version.front();
  }
  lookupsChecked_ = true;
  return true;
}

void NELocalDataManager::keepObserverLookup(const std::u16string& appId, const std::u16string& type,
                                            const std::u16string& subtype) {
  if (lookupScopes_ == 0 || !checkKeptLookups()) return;
  LookupKey key{appId, type, subtype};
  if (lookups_.count(key) != 0) return;
  bool readWhole = false;
  std::shared_ptr<const ObserverLookup> read = readObserverLookup(appId, type, subtype, readWhole);
  // A read that failed is not kept: the signal reads again, as it would
  // without this.
  if (!readWhole) return;
  if (lookups_.size() >= kMaxKeptLookups) lookups_.clear();
  lookups_.emplace(std::move(key), std::move(read));
}

bool NELocalDataManager::getObserversFor(ObserversByTarget& out, const std::u16string& appId,
                                         const std::u16string& type, const std::u16string& subtype) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  if (lookupScopes_ > 0) {
    forgetLookupsOfAnotherConnection();
    if (!lookupsChecked_) {
      // Kept before this scope and not checked in it: read afresh, and
      // what is read is kept for the rest of the scope.
      lookups_.clear();
      lookupDataVersion_.clear();
      lookupsChecked_ = true;
    }
  }
  const LookupKey key{appId, type, subtype};
  std::shared_ptr<const ObserverLookup> lookup;
  if (lookupScopes_ > 0) {
    if (const auto kept = lookups_.find(key); kept != lookups_.end()) lookup = kept->second;
  }
  if (lookup == nullptr) {
    bool readWhole = false;
    std::shared_ptr<const ObserverLookup> read = readObserverLookup(appId, type, subtype, readWhole);
    lookup = read;
    if (lookupScopes_ > 0) {
      if (lookups_.size() >= kMaxKeptLookups) lookups_.clear();
      lookups_.insert_or_assign(key, std::move(read));
    }
  }
  // Targets the caller holds already keep what it holds.
  for (const auto& [target, observer] : lookup->found) {
    if (out.count(target) == 0) out.emplace(target, observer);
  }
  for (const auto& [lookupType, lookupSubtype] : lookup->missing) {
    vosk::logEngine(10, kComponent, u"Not able to get the listeners from local db. Error msg - %s", lookup->error);
    vosk::logEngine(10, kComponent, u"The type is %s and subtype is %s", lookupType, lookupSubtype);
  }
  return lookup->any;
}

NELocalDataManager::ObserverLookupScope::ObserverLookupScope(NELocalDataManager& store) : store_(store) {
  platform::CriticalSectionLock guard(store_.lock_);
  // What was kept before is used again only once checked in this scope.
  if (store_.lookupScopes_++ == 0) store_.lookupsChecked_ = false;
}

NELocalDataManager::ObserverLookupScope::~ObserverLookupScope() {
  platform::CriticalSectionLock guard(store_.lock_);
  if (--store_.lookupScopes_ == 0) store_.lookupsChecked_ = false;
}

bool NELocalDataManager::getExternalTypes(std::vector<TypeKey>& out) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  ValueList values;
  if (database_->queryValues(values, kExternalTypes) == 0) {
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
      out.emplace_back(reportedType(values[i]), reportedType(values[i + 1]));
    }
  }
  return true;
}

}  // namespace zendrel::NotificationEngine
