// Sign-in and sign-out requests on a real store in a temporary folder, with
// hostsim playing the host behind the engine's real applet: the switch of
// user, the state that is reset or kept, and the registration notice to
// "UNCEngine".
#include "requests/ne_user_login_request_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/real_applet_host.h"
#include "support/xml_shape.h"
#include "crypt/crypt_engine.h"
#include "crypt/crypt_settings.h"
#include "notifications/ne_observers.h"
#include "requests/ne_request.h"
#include "requests/ne_request_handler_factory.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "support/log_capture.h"
#include "support/secret_release_log.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::RealAppletHost;
using testing::xmlShape;
using wexa_test::LogCapture;
using wexa_test::TempDir;

constexpr char16_t kComponent[] = u"NEUserLoginRequestHandler";

NEGlobalData& global() { return NEGlobalData::instance(); }
NELocalDataManager& store() { return global().localDataManager; }

std::u16string signInXml(const std::u16string& userId, const std::u16string& token) {
  return u"<NEMessage action=\"SignInOperation\"><name>Name of " + userId + u"</name><email>" + userId +
         u"@example.org</email><user-id>" + userId + u"</user-id><access-token>" + token +
         u"</access-token></NEMessage>";
}
constexpr char16_t kSignOutXml[] = u"<NEMessage action=\"SignOutOperation\"/>";

// Registers an external observer directly in the open store.
void registerExternal(const std::u16string& type, const std::u16string& subtype) {
  ASSERT_TRUE(store().registerObserver(
      NEObservers(type, subtype, {u"HalvaneDesktopUNC"}, ObserverTarget{u"Ext.Observer", u"ExtApp", u"1.0", 1})));
}

class UserLoginRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    (void)global().configurationManager.setDefaultConfiguration();
    // Nobody signed in, whatever an earlier test of this process left.
    global().closeUserSession();
    global().currentUser = NEUserInfo();
    host_ = std::make_unique<RealAppletHost>();
  }
  void TearDown() override { global().closeUserSession(); }

  // Runs one request through the handler the factory picks for it, as the
  // engine manager would.
  bool run(const std::u16string& xml) {
    auto request = std::make_unique<NErequest>();
    request->initFromXml(xml);
    std::unique_ptr<IRequestHandler> handler = createRequestHandler(request, global());
    EXPECT_NE(handler, nullptr);
    return handler != nullptr && handler->executeRequest();
  }

  std::vector<std::string> noticeShapes(uint64_t from = 0) const {
    std::vector<std::string> out;
    for (const hostsim::SentMessage& m :
         host_->host.messages(hostsim::sentTo(u"UNCEngine", u"RegisterObservers"), from)) {
      out.push_back(xmlShape(m.data));
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<RealAppletHost> host_;
};

TEST_F(UserLoginRequestTest, SignInOpensTheUsersStoreAndSendsTheExternalTypes) {
  LogCapture logs;
  global().online = false;
  ASSERT_TRUE(run(signInXml(u"u-17", u"token-1")));
  EXPECT_TRUE(store().isReady());
  EXPECT_TRUE(global().currentUser.isSignedIn());
  EXPECT_EQ(global().currentUser.userId(), u"u-17");
  EXPECT_EQ(global().currentUser.name(), u"Name of u-17");
  EXPECT_EQ(global().currentUser.email(), u"u-17@example.org");
  EXPECT_EQ(global().accessToken.get(), u"token-1");
  EXPECT_TRUE(global().online);
  EXPECT_TRUE(logs.contains(30, kComponent, u"Processing SignIn Request"));
  EXPECT_TRUE(logs.contains(30, kComponent, u"SignIn Request Completed"));
  EXPECT_FALSE(logs.anyMessageContains(u"token-1"));
  // Nothing registered yet: a notice without observersList.
  EXPECT_EQ(noticeShapes(), std::vector<std::string>{"data{namespace\"OnReceivingNotification\"}"});
}

TEST_F(UserLoginRequestTest, SigningInAgainAsTheSameUserChangesOnlyTheTokenAndSendsANewNotice) {
  ASSERT_TRUE(run(signInXml(u"u-17", u"token-1")));
  registerExternal(u"chat", u"");
  std::string cipher;
  {
    platform::CriticalSectionLock guard(store().lock());
    ASSERT_NE(store().database(), nullptr);
    ASSERT_TRUE(store().database()->encryptValue("kept", cipher));
  }
  global().historyNotificationCount = 5;
  global().serverHistoryAvailable = false;
  global().panelFrozen = true;
  const uint64_t mark = host_->host.mark();

  LogCapture logs;
  ASSERT_TRUE(run(signInXml(u"u-17", u"token-2")));
  EXPECT_EQ(global().accessToken.get(), u"token-2");
  EXPECT_EQ(global().historyNotificationCount, 5);
  EXPECT_FALSE(global().serverHistoryAvailable);
  EXPECT_TRUE(global().panelFrozen);
  EXPECT_TRUE(global().currentUser.isSignedIn());
  // The store was not reopened: nothing of its opening ran again.
  EXPECT_EQ(logs.count(u"Unable to get last Notification Response Timestamp. Fetching notifications from server "
                       u"epoch"),
            0u);
  ASSERT_TRUE(store().isReady());
  {
    platform::CriticalSectionLock guard(store().lock());
    std::string plain;
    EXPECT_TRUE(store().database()->decryptValue(cipher, plain));
    EXPECT_EQ(plain, "kept");
  }
  EXPECT_EQ(noticeShapes(mark), std::vector<std::string>{"data{observersList{type\"chat\" subtype\"*\"} "
                                                         "namespace\"OnReceivingNotification\"}"});
}

TEST_F(UserLoginRequestTest, SigningInAsAnotherUserClosesTheStoreResetsTheStateAndOpensTheNewUsersStore) {
  ASSERT_TRUE(run(signInXml(u"u-17", u"token-1")));
  registerExternal(u"mail", u"new");
  std::string cipher;
  {
    platform::CriticalSectionLock guard(store().lock());
    ASSERT_TRUE(store().database()->encryptValue("ann's", cipher));
  }
  global().historyNotificationCount = 5;
  global().serverHistoryAvailable = false;
  global().panelFrozen = true;
  global().online = false;
  const uint64_t mark = host_->host.mark();

  ASSERT_TRUE(run(signInXml(u"u-42", u"token-9")));
  EXPECT_EQ(global().currentUser.userId(), u"u-42");
  EXPECT_TRUE(global().currentUser.isSignedIn());
  EXPECT_EQ(store().userRecord().userId(), u"u-42");
  EXPECT_EQ(global().historyNotificationCount, 0);
  EXPECT_TRUE(global().serverHistoryAvailable);
  // The host's flag: cleared when the host announced the change, not here.
  EXPECT_TRUE(global().panelFrozen);
  EXPECT_TRUE(global().online);
  EXPECT_EQ(global().pendingErrorCode, NEGlobalData::kNoError);
  EXPECT_EQ(global().accessToken.get(), u"token-9");
  ASSERT_TRUE(store().isReady());
  {
    // The store was closed and opened again under the new user's key.
    platform::CriticalSectionLock guard(store().lock());
    std::string plain;
    EXPECT_FALSE(store().database()->decryptValue(cipher, plain));
  }
  // The registrations belong to the desktop, not to the user: they stay.
  EXPECT_EQ(noticeShapes(mark), std::vector<std::string>{"data{observersList{type\"mail\" subtype\"new\"} "
                                                         "namespace\"OnReceivingNotification\"}"});
}

TEST_F(UserLoginRequestTest, SignInWithoutATokenStoresAnEmptyTokenAndStillGoesOnline) {
  global().accessToken.set(u"old");
  global().online = false;
  LogCapture logs;
  ASSERT_TRUE(run(u"<NEMessage action=\"SignInOperation\"><name>Ann</name><email>a@example.org</email>"
                  u"<user-id>u-17</user-id></NEMessage>"));
  EXPECT_EQ(global().accessToken.get(), u"");
  EXPECT_TRUE(global().online);
  EXPECT_TRUE(logs.anyMessageContains(u"\"/NEMessage/access-token\" field absent"));
  EXPECT_TRUE(store().isReady());
}

TEST_F(UserLoginRequestTest, ASignInWhoseStoreCouldNotOpenIsTriedAgainForTheSameUser) {
  // A file where the store's folder should be: the store cannot be made.
  { std::ofstream(dir_.file("Zendrel")) << "not a folder"; }
  ASSERT_TRUE(run(signInXml(u"u-17", u"token-1")));
  EXPECT_FALSE(store().isReady());
  EXPECT_FALSE(global().currentUser.isSignedIn());
  EXPECT_FALSE(global().online);
  EXPECT_TRUE(noticeShapes().empty());  // no registry to list

  std::filesystem::remove(dir_.file("Zendrel"));
  ASSERT_TRUE(run(signInXml(u"u-17", u"token-1")));
  EXPECT_TRUE(store().isReady());
  EXPECT_TRUE(global().currentUser.isSignedIn());
  EXPECT_TRUE(global().online);
  EXPECT_EQ(noticeShapes().size(), 1u);
}

// A signed-in user who lost the store (a rebuild that could not be opened)
// gets it back at the next sign-in of the same user; in between the
// requests that need it fail as for a store that cannot be opened, and a
// sign-in that cannot open it says it failed.
TEST_F(UserLoginRequestTest, ASignedInUserWithoutAStoreGetsItBackAtTheNextSignIn) {
  ASSERT_TRUE(run(signInXml(u"u-17", u"token-1")));
  registerExternal(u"chat", u"");
  store().closeDatabase();
  ASSERT_TRUE(global().currentUser.isSignedIn());
  std::u16string value;
  EXPECT_FALSE(store().getSetting(u"NEConfiguration", value, true));

  // The folder is in the way for a while: the sign-in fails visibly.
  std::filesystem::rename(dir_.file("Zendrel"), dir_.file("Zendrel.away"));
  { std::ofstream(dir_.file("Zendrel")) << "not a folder"; }
  LogCapture logs;
  ASSERT_TRUE(run(signInXml(u"u-17", u"token-2")));
  EXPECT_FALSE(store().isReady());
  EXPECT_TRUE(logs.contains(50, kComponent, u"SignIn Request Failed. The local db of the user cannot be used."));
  EXPECT_FALSE(global().online);

  std::filesystem::remove(dir_.file("Zendrel"));
  std::filesystem::rename(dir_.file("Zendrel.away"), dir_.file("Zendrel"));
  logs.clear();
  const uint64_t mark = host_->host.mark();
  ASSERT_TRUE(run(signInXml(u"u-17", u"token-3")));
  EXPECT_TRUE(store().isReady());
  EXPECT_TRUE(global().currentUser.isSignedIn());
  EXPECT_TRUE(global().online);
  EXPECT_EQ(logs.count(u"SignIn Request Failed. The local db of the user cannot be used."), 0u);
  // The registry of before the loss is there again.
  EXPECT_EQ(noticeShapes(mark), std::vector<std::string>{"data{observersList{type\"chat\" subtype\"*\"} "
                                                         "namespace\"OnReceivingNotification\"}"});
}

TEST_F(UserLoginRequestTest, SignOutClosesTheStoreAndClearsTheUsersState) {
  ASSERT_TRUE(run(signInXml(u"u-17", u"token-1")));
  global().historyNotificationCount = 5;
  global().panelFrozen = true;
  global().pendingErrorCode = NEGlobalData::kDbWriteFailure;
  const uint64_t mark = host_->host.mark();

  LogCapture logs;
  ASSERT_TRUE(run(kSignOutXml));
  EXPECT_FALSE(store().isReady());
  EXPECT_FALSE(global().currentUser.isSignedIn());
  EXPECT_EQ(global().currentUser.userId(), u"");
  EXPECT_EQ(global().currentUser.name(), u"");
  EXPECT_EQ(global().currentUser.email(), u"");
  EXPECT_EQ(global().accessToken.get(), u"");
  EXPECT_EQ(global().historyNotificationCount, 0);
  EXPECT_FALSE(global().serverHistoryAvailable);
  EXPECT_TRUE(global().panelFrozen);  // the host's flag, as above
  EXPECT_FALSE(global().online);
  EXPECT_EQ(global().pendingErrorCode, NEGlobalData::kNoError);
  EXPECT_EQ(logs.count(u"Mode is offline"), 2u);
  EXPECT_TRUE(logs.contains(30, kComponent, u"Processing Sign-Out Request"));
  EXPECT_TRUE(logs.contains(30, kComponent, u"SignOut Request Completed"));
  // The pending code is reported once, by the first switch to offline.
  EXPECT_EQ(host_->host.messages(hostsim::sentTo(u"Analytics_CoreExt", u"*"), mark).size(), 2u);
  EXPECT_TRUE(noticeShapes(mark).empty());
}

TEST_F(UserLoginRequestTest, SignOutWhileNobodyIsSignedInDoesNothing) {
  global().accessToken.set(u"token-0");
  global().serverHistoryAvailable = true;
  global().online = true;
  LogCapture logs;
  EXPECT_TRUE(run(kSignOutXml));
  // (The engine's worker thread runs beside the test and may log its own.)
  for (const wexa_test::LogLine& l : logs.lines()) {
    EXPECT_NE(l.component, kComponent) << vosk::toUtf8(l.message);
    EXPECT_NE(l.component, u"NEGlobalData") << vosk::toUtf8(l.message);
  }
  EXPECT_EQ(global().accessToken.get(), u"token-0");
  EXPECT_TRUE(global().serverHistoryAvailable);
  EXPECT_TRUE(global().online);
  EXPECT_TRUE(host_->messagesTo(u"UNCEngine").empty());
  EXPECT_TRUE(host_->messagesTo(u"Analytics_CoreExt").empty());
}

TEST_F(UserLoginRequestTest, UnparsableTextAndOtherActions) {
  LogCapture logs;
  auto request = std::make_unique<NErequest>(u"SignInOperation");
  NEUserLoginRequestHandler unparsable(std::move(request), global());
  EXPECT_FALSE(unparsable.executeRequest());
  EXPECT_TRUE(logs.contains(50, kComponent, u"Could not create the xml from the arguments xml data"));

  auto other = std::make_unique<NErequest>();
  other->initFromXml(u"<NEMessage action=\"GetDataByID\"/>");
  NEUserLoginRequestHandler handler(std::move(other), global());
  EXPECT_TRUE(handler.executeRequest());
  EXPECT_FALSE(store().isReady());
}

// After sign-out neither the store's key nor the access token is left in
// memory: the very buffers that held them were zero when they were freed.
TEST_F(UserLoginRequestTest, SignOutWipesTheBuffersOfTheKeyAndTheToken) {
  const std::u16string token = u"token-7f3a9c1e-QX-long-enough-for-the-heap";
  ASSERT_TRUE(run(signInXml(u"u-17", token)));
  ASSERT_TRUE(store().isReady());

  std::string expectedKey;
  ASSERT_TRUE(CryptEngine().generateKeyForUser(vosk::toWide(std::to_string(cryptSettings().seed)), u"u-17",
                                               expectedKey));
  std::size_t keySize = 0;
  const unsigned char* key = nullptr;
  {
    platform::CriticalSectionLock guard(store().lock());
    key = store().database()->keyBufferForTesting(keySize);
  }
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(key), keySize), expectedKey);
  std::size_t tokenSize = 0;
  const unsigned char* tokenBuffer = global().accessToken.bufferForTesting(tokenSize);
  ASSERT_NE(tokenBuffer, nullptr);
  ASSERT_EQ(std::u16string(reinterpret_cast<const char16_t*>(tokenBuffer), tokenSize / sizeof(char16_t)), token);

  bool signedOut = false;
  {
    const wexa_test::SecretReleaseLog releases;
    signedOut = run(kSignOutXml);
    // Let go of once, zeroed: not left in memory, not freed unwiped.
    EXPECT_EQ(releases.wipes(key, keySize), 1) << "the store's key";
    EXPECT_EQ(releases.wipes(tokenBuffer, tokenSize), 1) << "the access token";
  }
  ASSERT_TRUE(signedOut);
  EXPECT_FALSE(store().isReady());
  EXPECT_TRUE(global().accessToken.empty());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
