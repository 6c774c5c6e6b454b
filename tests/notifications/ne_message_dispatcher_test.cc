// The message dispatcher with observers registered in a real store and
// hostsim playing the host behind the engine's real applet: the signal
// document, who gets it and who does not, and the reply and error documents.
#include "notifications/ne_message_dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/real_applet_host.h"
#include "support/xml_shape.h"
#include "notifications/ne_observers.h"
#include "notifications/notification_object.h"
#include "state/ne_global_data.h"
#include "store/ne_local_data_manager.h"
#include "support/log_capture.h"
#include "store/user_store_fixture.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::RealAppletHost;
using testing::xmlShape;
using wexa_test::LogCapture;

constexpr char16_t kNoObserversLine[] = u"No observers for type: %s, and subtype: %s";

NEGlobalData& global() { return NEGlobalData::instance(); }

std::unique_ptr<NotificationObject> notification(const std::u16string& id, const std::u16string& type,
                                                 const std::u16string& subType, int32_t changeKind = 0) {
  auto n = std::make_unique<NotificationObject>();
  n->notificationId = id;
  n->type = type;
  n->subType = subType;
  n->changeKind = changeKind;
  return n;
}

ObserverTarget target(const std::u16string& ns, uint8_t flag = 0) {
  return ObserverTarget{ns, u"ObsApp", u"1.0", flag};
}

class MessageDispatcherTest : public testing::UserStoreFixture {
 protected:
  void SetUp() override {
    UserStoreFixture::SetUp();
    host_ = std::make_unique<RealAppletHost>();
  }

  void registerFor(const ObserverTarget& observer, const std::u16string& type, const std::u16string& subType,
                   const std::u16string& appId = u"X") {
    ASSERT_TRUE(global().localDataManager.registerObserver(NEObservers(type, subType, {appId}, observer)));
  }

  // Messages sent to observers (the engine's own traffic left aside), as
  // "namespace -> shape".
  std::vector<std::string> toObservers(uint64_t from = 0) const {
    std::vector<std::string> out;
    for (const hostsim::SentMessage& m : host_->host.messages(hostsim::anyMessage(), from)) {
      if (m.sourceId != u"WexaClient" || m.targetName == u"UNCEngine" || m.name.rfind(u"zamp.", 0) == 0 ||
          m.name.rfind(u"ZAMP.", 0) == 0) {
        continue;
      }
      out.push_back(vosk::toUtf8(m.name) + " -> " + xmlShape(m.data));
    }
    return out;
  }

  std::unique_ptr<RealAppletHost> host_;
};

TEST_F(MessageDispatcherTest, OneSignalPerObserverGroupedByTypeAndChangeKind) {
  registerFor(target(u"Obs.A"), u"A", u"B");
  std::vector<std::unique_ptr<NotificationObject>> owned;
  owned.push_back(notification(u"{1}", u"A", u"B"));
  owned.push_back(notification(u"{2}", u"A", u"B", NotificationObject::kChangeDataChanged));
  owned.push_back(notification(u"{3}", u"A", u"B"));
  owned.push_back(notification(u"{4}", u"A", u"B"));

  NEMessageDispatcher dispatcher(&global());
  EXPECT_TRUE(dispatcher.dispatchNewNotifications(NEMessageDispatcher::refsOf(owned), u"X", {}));

  const std::vector<hostsim::SentMessage> sent = host_->host.messages(hostsim::named(u"Obs.A"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].targetType, u"Applet");
  EXPECT_EQ(sent[0].targetName, u"ObsApp");
  EXPECT_EQ(sent[0].targetVersion, u"1.0");
  EXPECT_EQ(sent[0].oneWay, 1);
  EXPECT_EQ(xmlShape(sent[0].data),
            "notifications-signal{notification-signal[type=A,sub-type=B]{"
            "notification-info[reason=NEW_NOTIFICATION]{notifications-count\"3\" "
            "notification-ids{notification-id\"{1}\" notification-id\"{3}\" notification-id\"{4}\"} app-id\"X\"} "
            "notification-info[reason=NOTIFICATION_DATA_CHANGED]{notifications-count\"1\" "
            "notification-ids{notification-id\"{2}\"} app-id\"X\"}}}");
}

TEST_F(MessageDispatcherTest, AnObserverGetsEveryGroupItIsRegisteredForInOneMessage) {
  registerFor(target(u"Obs.All"), u"", u"");  // every type of X
  registerFor(target(u"Obs.Chat"), u"chat", u"");
  registerFor(target(u"Obs.Other"), u"chat", u"x", u"Y");  // another application
  std::vector<std::unique_ptr<NotificationObject>> owned;
  owned.push_back(notification(u"{m1}", u"mail", u"new"));
  owned.push_back(notification(u"{c1}", u"chat", u"x"));
  owned.push_back(notification(u"{m2}", u"mail", u"new"));

  NEMessageDispatcher dispatcher(&global());
  EXPECT_TRUE(dispatcher.dispatchNewNotifications(NEMessageDispatcher::refsOf(owned), u"X", {}));
  // Targets in descending order of namespace; groups in ascending (type, sub-type).
  EXPECT_EQ(toObservers(),
            (std::vector<std::string>{
                "Obs.Chat -> notifications-signal{notification-signal[type=chat,sub-type=x]{"
                "notification-info[reason=NEW_NOTIFICATION]{notifications-count\"1\" "
                "notification-ids{notification-id\"{c1}\"} app-id\"X\"}}}",
                "Obs.All -> notifications-signal{notification-signal[type=chat,sub-type=x]{"
                "notification-info[reason=NEW_NOTIFICATION]{notifications-count\"1\" "
                "notification-ids{notification-id\"{c1}\"} app-id\"X\"}} "
                "notification-signal[type=mail,sub-type=new]{"
                "notification-info[reason=NEW_NOTIFICATION]{notifications-count\"2\" "
                "notification-ids{notification-id\"{m1}\" notification-id\"{m2}\"} app-id\"X\"}}}",
            }));
}

TEST_F(MessageDispatcherTest, LeftOutObserversGetNothingAndTheOthersStillDo) {
  registerFor(target(u"Poster"), u"A", u"B");
  registerFor(target(u"Listener"), u"A", u"B");
  registerFor(ObserverTarget{u"Poster", u"OtherApp", u"1.0", 0}, u"A", u"B");
  std::vector<std::unique_ptr<NotificationObject>> owned;
  owned.push_back(notification(u"{1}", u"A", u"B"));

  NEMessageDispatcher dispatcher(&global());
  // The flag takes no part in the comparison.
  EXPECT_TRUE(dispatcher.dispatchNewNotifications(NEMessageDispatcher::refsOf(owned), u"X", {target(u"Poster", 1)}));
  const std::vector<hostsim::SentMessage> sent = host_->host.messages(
      [](const hostsim::SentMessage& m) { return m.name == u"Poster" || m.name == u"Listener"; });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, u"Poster");
  EXPECT_EQ(sent[0].targetName, u"OtherApp");  // the same namespace from another component
  EXPECT_EQ(sent[1].name, u"Listener");
}

TEST_F(MessageDispatcherTest, AGroupWithoutObserversIsLoggedAndSendsNothing) {
  registerFor(target(u"Obs.A"), u"A", u"B");
  std::vector<std::unique_ptr<NotificationObject>> owned;
  owned.push_back(notification(u"{1}", u"Q", u"R"));
  owned.push_back(notification(u"{2}", u"A", u"B"));

  LogCapture logs;
  NEMessageDispatcher dispatcher(&global());
  EXPECT_TRUE(dispatcher.dispatchNewNotifications(NEMessageDispatcher::refsOf(owned), u"X", {}));
  EXPECT_TRUE(logs.contains(10, u"NEMessageDispatcher", kNoObserversLine));
  EXPECT_TRUE(logs.anyMessageContains(u"No observers for type: Q, and subtype: R"));
  EXPECT_FALSE(logs.anyMessageContains(u"No observers for type: A"));
  const std::vector<std::string> sent = toObservers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("type=Q"), std::string::npos);

  // Nobody at all: nothing is sent, and the dispatch still succeeds.
  const uint64_t from = host_->host.mark();
  EXPECT_TRUE(dispatcher.dispatchNewNotifications(NEMessageDispatcher::refsOf(owned), u"Nobody", {}));
  EXPECT_TRUE(toObservers(from).empty());
}

TEST_F(MessageDispatcherTest, AnExternalObserverIsReachedThroughTheCommandCentre) {
  registerFor(target(u"Ext.Observer", 1), u"A", u"B");
  std::vector<std::unique_ptr<NotificationObject>> owned;
  owned.push_back(notification(u"{1}", u"A", u"B"));
  NEMessageDispatcher dispatcher(&global());
  EXPECT_TRUE(dispatcher.dispatchNewNotifications(NEMessageDispatcher::refsOf(owned), u"X", {}));
  const std::vector<hostsim::SentMessage> sent = host_->host.messages(hostsim::named(u"Ext.Observer"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].targetType, u"CmdCtr");
  EXPECT_EQ(sent[0].targetName, u"ObsApp");
}

TEST_F(MessageDispatcherTest, GlobalDataDispatchesEachApplicationIdInTurn) {
  registerFor(target(u"Obs.X"), u"A", u"B", u"X");
  registerFor(target(u"Obs.Y"), u"A", u"B", u"Y");
  registerFor(target(u"Poster"), u"A", u"B", u"Y");

  std::map<std::u16string, std::vector<std::unique_ptr<NotificationObject>>> byAppId;
  EXPECT_FALSE(global().dispatchNewNotifications(byAppId, target(u"Poster")));
  EXPECT_TRUE(toObservers().empty());

  byAppId[u"Y"].push_back(notification(u"{y}", u"A", u"B"));
  byAppId[u"X"].push_back(notification(u"{x}", u"A", u"B"));
  EXPECT_TRUE(global().dispatchNewNotifications(byAppId, target(u"Poster")));
  const std::vector<hostsim::SentMessage> sent = host_->host.messages(
      [](const hostsim::SentMessage& m) { return m.name == u"Obs.X" || m.name == u"Obs.Y" || m.name == u"Poster"; });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, u"Obs.X");
  EXPECT_EQ(sent[0].xml().text("//app-id"), u"X");
  EXPECT_EQ(sent[1].name, u"Obs.Y");
  EXPECT_EQ(sent[1].xml().text("//app-id"), u"Y");
  ASSERT_EQ(byAppId[u"X"].size(), 1u);  // still the caller's

  // A target without a namespace leaves nobody out.
  const uint64_t from = host_->host.mark();
  EXPECT_TRUE(global().dispatchNewNotifications(byAppId, ObserverTarget{}));
  EXPECT_EQ(toObservers(from).size(), 3u);
}

TEST_F(MessageDispatcherTest, NotificationsReplyHoldsTheContextThenEachNotification) {
  NEMessageDispatcher dispatcher(&global());
  EXPECT_TRUE(dispatcher.sendNotifications({}, {target(u"Req")}, u"ctx-1"));
  std::vector<std::unique_ptr<NotificationObject>> owned;
  owned.push_back(notification(u"{1}", u"A", u"B"));
  owned.push_back(notification(u"{2}", u"C", u"NULL_TYPE"));
  owned[0]->state = u"NEW";
  owned[0]->creationTime = 2000000000000;
  EXPECT_TRUE(dispatcher.sendNotifications(NEMessageDispatcher::refsOf(owned), {target(u"Req"), target(u"Req2")},
                                           u"ctx-2"));
  EXPECT_EQ(toObservers(),
            (std::vector<std::string>{
                "Req -> notifications{request-context\"ctx-1\"}",
                "Req -> notifications{request-context\"ctx-2\" "
                "notification{app-id\"HalvaneDesktopUNC\" delivery-type\"UNICAST\" modifiedTimeStamp\"0\" "
                "notification-id\"{1}\" origin\"SERVER\" priority\"0\" state\"NEW\" sub-type\"B\" "
                "timestamp\"2000000000000\" type\"A\"} "
                "notification{app-id\"HalvaneDesktopUNC\" delivery-type\"UNICAST\" modifiedTimeStamp\"0\" "
                "notification-id\"{2}\" origin\"SERVER\" priority\"0\" type\"C\"}}",
                "Req2 -> notifications{request-context\"ctx-2\" "
                "notification{app-id\"HalvaneDesktopUNC\" delivery-type\"UNICAST\" modifiedTimeStamp\"0\" "
                "notification-id\"{1}\" origin\"SERVER\" priority\"0\" state\"NEW\" sub-type\"B\" "
                "timestamp\"2000000000000\" type\"A\"} "
                "notification{app-id\"HalvaneDesktopUNC\" delivery-type\"UNICAST\" modifiedTimeStamp\"0\" "
                "notification-id\"{2}\" origin\"SERVER\" priority\"0\" type\"C\"}}",
            }));
}

TEST_F(MessageDispatcherTest, ErrorReplyCarriesCodeAndDescription) {
  NEMessageDispatcher dispatcher(&global());
  EXPECT_TRUE(dispatcher.sendNotificationError(31, u"Not \"found\" <here>", {target(u"Req")}, u"ctx"));
  EXPECT_TRUE(dispatcher.sendNotificationError(-2, u"", {}, u"ctx"));  // nobody to tell
  EXPECT_EQ(toObservers(), std::vector<std::string>{"Req -> notification-error{request-context\"ctx\" "
                                                    "error[code=31,desc=Not \"found\" <here>]}"});
}

TEST(MessageDispatcherConstructionTest, NullGlobalDataThrows) {
  try {
    NEMessageDispatcher dispatcher(nullptr);
    FAIL() << "no exception";
  } catch (const NEException& e) {
    EXPECT_STREQ(e.what(), "Null Global Data in the constructor");
  }
}

}  // namespace
}  // namespace zendrel::NotificationEngine
