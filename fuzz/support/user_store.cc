/*
 * The constructor prepares process-wide state in order: the SQLite file layer and the data folder
 * first, then the configuration and the signed-in user, and the database last.
 */
#include "support/user_store.h"

#include <cstdio>
#include <cstdlib>

#include "state/ne_global_data.h"
#include "state/ne_user_info.h"
#include "support/no_sync_vfs.h"

namespace wexa_fuzz {

namespace ne = zendrel::NotificationEngine;

UserStore& UserStore::instance() {
  static UserStore store;
  return store;
}

UserStore::UserStore() {
  installNoSyncVfs();
  folder_.useAsLocalAppData();
  const ne::NEUserInfo user(u"Fuzz", u"fuzz@example.org", u"fuzz-user");
  ne::NEGlobalData& global = ne::NEGlobalData::instance();
  (void)global.configurationManager.setDefaultConfiguration();
  global.currentUser = user;
  global.currentUser.setSignInState(ne::NEUserInfo::kSignedIn);
  if (!global.localDataManager.initializeDatabase(user)) {
    std::fprintf(stderr, "user store: cannot open the store\n");
    std::abort();
  }
}

// This body runs before folder_ is destroyed, so the database is closed before its files are
// removed.
UserStore::~UserStore() { ne::NEGlobalData::instance().localDataManager.closeDatabase(); }

}  // namespace wexa_fuzz
