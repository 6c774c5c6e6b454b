// A signed-in user whose store is open in a temporary folder, for tests that
// need NEGlobalData's local data manager with a real database file.
//
//   UserStoreFixture store;              // opened in SetUp, closed in TearDown
//   ASSERT_TRUE(manager().createNotification(n));
#ifndef WEXA_TESTS_STORE_USER_STORE_FIXTURE_H_
#define WEXA_TESTS_STORE_USER_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "state/ne_global_data.h"
#include "state/ne_user_info.h"
#include "store/ne_local_data_manager.h"
#include "support/temp_dir.h"

namespace zendrel::NotificationEngine::testing {

inline constexpr char16_t kTestUserId[] = u"u-17";

inline NELocalDataManager& manager() { return NEGlobalData::instance().localDataManager; }

class UserStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    const NEUserInfo user(u"Ann", u"ann@example.org", kTestUserId);
    NEGlobalData& global = NEGlobalData::instance();
    global.configurationManager.setDefaultConfiguration();
    global.currentUser = user;
    global.currentUser.setSignInState(NEUserInfo::kSignedIn);
    ASSERT_TRUE(manager().initializeDatabase(user));
  }
  void TearDown() override { manager().closeDatabase(); }

  wexa_test::TempDir dir_;
};

}  // namespace zendrel::NotificationEngine::testing

#endif  // WEXA_TESTS_STORE_USER_STORE_FIXTURE_H_
