/*
 * Lends prepared statements out by moving them: take() removes the entry, so a running statement
 * has one owner until keep() appends it again.
 */
#include "store/statement_cache.h"

#include <sqlite3.h>

namespace zendrel::NotificationEngine {

void FinalizeStatement::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

PreparedStatement StatementCache::take(sqlite3* connection, const std::string& text) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != text) continue;
    PreparedStatement stmt = std::move(it->second);
    // Erased before the connection check, so a stale entry goes too; `it` is invalid from here.
    entries_.erase(it);
    if (sqlite3_db_handle(stmt.get()) != connection) return nullptr;  // finalized here
    return stmt;
  }
  return nullptr;
}

void StatementCache::keep(std::string text, PreparedStatement stmt) {
  if (stmt == nullptr || text.size() > kMaxTextBytes) return;
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  // Duplicate texts are not merged; take() finds the older entry first.
  entries_.emplace_back(std::move(text), std::move(stmt));
}

}  // namespace zendrel::NotificationEngine
