// Test helper for the notification request handlers: a signed-in user whose
// store is open in a temporary folder, the engine's real applet behind
// hostsim (so that what the handlers send is recorded), and helpers to run
// a request through the handler the factory makes, to seed notifications,
// to register observers and to read the table back.
//
//   class MyTest : public NotificationRequestTest {};
//   TEST_F(MyTest, X) {
//     seed(u"{N1}", u"chat", u"mention", u"hello");
//     EXPECT_TRUE(run(u"<NEMessage action=\"DeleteNotificationsByID\">...</NEMessage>"));
//     EXPECT_EQ(ids(), std::vector<std::string>{});
//   }
#ifndef WEXA_TESTS_REQUESTS_NOTIFICATION_REQUEST_FIXTURE_H_
#define WEXA_TESTS_REQUESTS_NOTIFICATION_REQUEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/real_applet_host.h"
#include "notifications/ne_observers.h"
#include "notifications/notification_object.h"
#include "requests/ne_request.h"
#include "requests/ne_request_handler_factory.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine::testing {

inline constexpr char16_t kUser[] = u"u-17";
// The sender of every request of these tests.
inline constexpr char16_t kSender[] = u"ChatApplet";
inline constexpr char16_t kSenderVersion[] = u"2.1";

inline NEGlobalData& engine() { return NEGlobalData::instance(); }
inline NELocalDataManager& store() { return engine().localDataManager; }

class NotificationRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    (void)engine().configurationManager.setDefaultConfiguration();
    const NEUserInfo user(u"Ann", u"ann@example.org", kUser);
    engine().currentUser = user;
    engine().currentUser.setSignInState(NEUserInfo::kSignedIn);
    ASSERT_TRUE(store().initializeDatabase(user));
    host_ = std::make_unique<RealAppletHost>();
  }
  void TearDown() override { store().closeDatabase(); }

  // Runs one request from ChatApplet 2.1 through the handler the factory
  // picks for it, as the worker thread would.
  bool run(const std::u16string& xml) {
    auto request = std::make_unique<NErequest>();
    request->initFromXml(xml);
    request->setRequestorInfo({kSender, kSenderVersion, 0});
    std::unique_ptr<IRequestHandler> handler = createRequestHandler(request, engine());
    EXPECT_NE(handler, nullptr);
    return handler != nullptr && handler->executeRequest();
  }

  // Stores a notification of `user` with old times (`time`, 1000 ms) and the
  // payload encrypted, as a post or a delivery would have stored it.
  static void seed(const std::u16string& id, const std::u16string& type, const std::u16string& subtype,
                   const std::string& payload, const std::u16string& appId = u"HalvaneDesktopUNC",
                   const std::u16string& user = kUser, int64_t time = 1000) {
    NotificationObject n;
    n.notificationId = id;
    n.type = type;
    n.subType = subtype;
    n.appId = appId;
    n.userId = user;
    n.state = NotificationObject::kStateNew;
    n.origin = NotificationObject::kOriginLocal;
    n.creationTime = time;
    n.modificationTime = time;
    if (!payload.empty()) {
      platform::CriticalSectionLock guard(store().lock());
      std::string cipher;
      ASSERT_TRUE(store().database()->encryptValue(payload, cipher));
      n.storedPayload = vosk::toWide(cipher);
    }
    ASSERT_TRUE(store().createNotification(n));
  }

  // Registers an observer of ChatApplet 2.1 (flag 0: sent one-way).
  static void observe(const std::u16string& ns, const std::u16string& type, const std::u16string& subtype,
                      const std::u16string& appId = u"HalvaneDesktopUNC") {
    ASSERT_TRUE(store().registerObserver(
        NEObservers(type, subtype, {appId}, ObserverTarget{ns, kSender, kSenderVersion, 0})));
  }

  // One value per row of NotificationData, sorted: `expression` over its
  // columns, such as "NotificationID || '|' || State".
  static std::vector<std::string> rows(const std::string& expression = "NotificationID") {
    platform::CriticalSectionLock guard(store().lock());
    ValueList values;
    (void)store().database()->queryValues(
        values, std::string("SELECT ") + expression + " FROM NotificationData ORDER BY 1");
    return values;
  }

  // The signed-in user's stored notification, payload decrypted; null when
  // there is none.
  static std::unique_ptr<NotificationObject> stored(const std::u16string& id,
                                                    const std::u16string& appId = u"HalvaneDesktopUNC") {
    std::vector<std::unique_ptr<NotificationObject>> out;
    if (!store().getNotificationsByIds({id}, appId, out) || out.empty()) return nullptr;
    return std::move(out.front());
  }

  // What was sent to the observer namespace `ns` since `from`.
  std::vector<hostsim::SentMessage> sentTo(const std::u16string& ns, uint64_t from = 0) const {
    return host_->host.messages(hostsim::named(ns), from == 0 ? host_->from : from);
  }

  wexa_test::TempDir dir_;
  std::unique_ptr<RealAppletHost> host_;
};

}  // namespace zendrel::NotificationEngine::testing

#endif  // WEXA_TESTS_REQUESTS_NOTIFICATION_REQUEST_FIXTURE_H_
