/*
 * Pins down the request object: the fixed table from action text to id, the reading of a request
 * text, and the requestor values that travel with it. Other code selects handlers by these ids, so
 * a renumbered action shows up here first. An action text that is not in the table gets id 0, and
 * a request text that yields no action leaves an empty one.
 */
#include "requests/ne_request.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

TEST(NErequestTest, ActionTableHasTheSeventeenActionsAndNothingElse) {
  const struct {
    const char16_t* name;
    int32_t id;
  } kCases[] = {
      {u"RegisterObserver", 1},
      {u"RegisterObservers", 2},
      {u"UnregisterObserver", 3},
      {u"GetDataByID", 4},
      {u"GetDataByTime", 5},
      {u"PostNotification", 6},
      {u"PostServerNotification", 7},
      {u"UpdateNotification", 8},
      {u"UpdateServerNotification", 9},
      {u"UpdateNotifications", 10},
      {u"UpdateServerNotifications", 11},
      {u"DeleteNotificationsByID", 12},
      {u"DeleteNotificationsByTypeSubtype", 13},
      {u"FetchNotifications", 14},
      {u"FetchHistoricalNotifications", 15},
      {u"SignInOperation", 16},
      {u"SignOutOperation", 17},
      // Exact and case-sensitive.
      {u"getdatabyid", 0},
      {u"GetDataByID ", 0},
      {u"", 0},
      {u"Unknown", 0},
  };
  NErequest request;
  for (const auto& c : kCases) EXPECT_EQ(request.getActionId(c.name), c.id) << vosk::toUtf8(c.name);
  // Together with the seventeen named rows above, the size proves that the table has no further
  // entry. A new action needs a row there and a new number here.
  EXPECT_EQ(NErequest::actionTable().size(), 17u);
}

TEST(NErequestTest, InitFromXmlTakesTheRootActionAndKeepsTheTextUnchanged) {
  const struct {
    std::u16string text;
    std::u16string action;
  } kCases[] = {
      {u"<NEMessage action=\"GetDataByID\"><requestor-namespace>ns</requestor-namespace></NEMessage>",
       u"GetDataByID"},
      // Handlers never look at the root's name.
      {u"<Other action=\"PostNotification\"/>", u"PostNotification"},
      {u"<NEMessage action=\"\"/>", u""},
      {u"<NEMessage><action>GetDataByID</action></NEMessage>", u""},
      {u"<NEMessage action=\"GetDataByID\">", u""},  // does not parse
      {u"not xml", u""},
      {u"", u""},
  };
  for (const auto& c : kCases) {
    // Starts with a non-empty action, so the cases that expect an empty one prove that the old
    // value is overwritten even when the text does not parse.
    NErequest request(u"Stale");
    request.initFromXml(c.text);
    EXPECT_EQ(request.getAction(), c.action);
    // The text is kept as given in the failing cases too, so a caller can't tell from it whether
    // parsing worked.
    EXPECT_EQ(request.getRequestXml(), c.text);
  }
}

TEST(NErequestTest, KeepsTheRequestorInfoAndTheActionCanBeReplaced) {
  NErequest request;
  request.initFromXml(u"<NEMessage action=\"GetDataByTime\"/>");
  request.setRequestorInfo({u"SomeApplet", u"2.1", 1});
  const RequestorInfo info = request.getRequestorInfo();
  EXPECT_EQ(info.sourceId, u"SomeApplet");
  EXPECT_EQ(info.sourceVersion, u"2.1");
  EXPECT_EQ(info.requestorFlag, 1);
  request.setAction(u"GetDataByID");
  EXPECT_EQ(request.getAction(), u"GetDataByID");
}

TEST(NErequestTest, OnlySignInAndSignOutAreSessionActions) {
  EXPECT_TRUE(NErequest::isSessionAction(u"SignInOperation"));
  EXPECT_TRUE(NErequest::isSessionAction(u"SignOutOperation"));
  for (const auto& [name, id] : NErequest::actionTable()) {
    // 16 and 17 are SignInOperation and SignOutOperation; the other fifteen names must all be
    // refused.
    if (id != 16 && id != 17) {
      EXPECT_FALSE(NErequest::isSessionAction(name));
    }
  }
  // The comparison is case-sensitive, like the lookup in the action table.
  EXPECT_FALSE(NErequest::isSessionAction(u"signinoperation"));
}

}  // namespace
}  // namespace zendrel::NotificationEngine
