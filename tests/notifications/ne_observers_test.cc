#include "notifications/ne_observers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "notifications/notification_object.h"

namespace zendrel::NotificationEngine {
namespace {

TEST(NEObserversTest, AccessorsReturnTheRecordAndItsTarget) {
  const struct {
    const char* name;
    std::vector<std::u16string> appIds;
    uint8_t flag;
    bool external;
  } kCases[] = {
      {"external, two apps", {u"HalvaneDesktopUNC", u"Other"}, 1, true},
      {"internal, no apps", {}, 0, false},
      {"any non-zero flag is external", {u"A"}, 7, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const NEObservers record(u"chat", u"mention", c.appIds, ObserverTarget{u"Chat.Observer", u"ChatApplet", u"2.1", c.flag});
    const INEObservers& observer = record;
    EXPECT_EQ(observer.type(), u"chat");
    EXPECT_EQ(observer.subType(), u"mention");
    EXPECT_EQ(observer.appIds(), c.appIds);
    EXPECT_EQ(observer.target().observerNamespace, u"Chat.Observer");
    EXPECT_EQ(observer.target().requestorFlag, c.flag);
    EXPECT_EQ(observer.sourceId(), u"ChatApplet");
    EXPECT_EQ(observer.sourceVersion(), u"2.1");
    EXPECT_EQ(observer.external(), c.external);
    EXPECT_EQ(observer.conditions(), u"");
  }
}

TEST(NEObserversTest, AcceptsEveryNotification) {
  const NEObservers observer(u"chat", u"mention", {u"A"}, ObserverTarget{u"ns", u"src", u"1.0", 0});
  NotificationObject unset;
  NotificationObject other;
  other.type = u"mail";
  other.subType = u"inbox";
  other.state = u"READ";
  other.appId = u"B";
  EXPECT_TRUE(observer.accepts(unset));
  EXPECT_TRUE(observer.accepts(other));
}

TEST(NEObserversTest, CopiesCarryAllFourFields) {
  std::vector<NEObservers> list;
  {
    NEObservers original(u"t", u"s", {u"A", u"B"}, ObserverTarget{u"ns", u"src", u"1.0", 1});
    list.push_back(original);
    original = NEObservers(u"x", u"y", {}, ObserverTarget{});
  }
  const std::unique_ptr<INEObservers> owned = std::make_unique<NEObservers>(list[0]);
  EXPECT_EQ(owned->type(), u"t");
  EXPECT_EQ(owned->subType(), u"s");
  EXPECT_EQ(owned->appIds(), (std::vector<std::u16string>{u"A", u"B"}));
  EXPECT_EQ(owned->target().observerNamespace, u"ns");
  EXPECT_TRUE(owned->external());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
