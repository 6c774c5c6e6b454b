/*
 * Checks how an action text ends in a request handler: the request's table turns the text into an
 * id, requestHandlerKind turns the id into a kind, and createRequestHandler returns a handler or
 * null. Ownership runs through the tests: the caller's unique_ptr is emptied when a handler comes
 * back and left alone when none does. The last test puts its own factory in charge and hands in an
 * empty one at its end, so it must not leave early.
 */
#include "requests/ne_request_handler_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "state/ne_global_data.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

TEST(CreateRequestHandlerTest, EveryActionMapsToItsHandlerClass) {
  using K = RequestHandlerKind;
  const struct {
    const char16_t* action;
    RequestHandlerKind kind;
  } kCases[] = {
      {u"RegisterObserver", K::kObserver},
      {u"RegisterObservers", K::kObserver},
      {u"UnregisterObserver", K::kObserver},
      {u"GetDataByID", K::kData},
      {u"GetDataByTime", K::kData},
      {u"PostNotification", K::kLocalNotifications},
      {u"UpdateNotification", K::kLocalNotifications},
      {u"UpdateNotifications", K::kLocalNotifications},
      {u"PostServerNotification", K::kServerNotifications},
      {u"UpdateServerNotification", K::kServerNotifications},
      {u"UpdateServerNotifications", K::kServerNotifications},
      {u"DeleteNotificationsByID", K::kDeleteNotifications},
      {u"DeleteNotificationsByTypeSubtype", K::kDeleteNotifications},
      {u"SignInOperation", K::kUserLogin},
      {u"SignOutOperation", K::kUserLogin},
      {u"FetchNotifications", K::kNone},
      {u"FetchHistoricalNotifications", K::kNone},
      {u"getdatabyid", K::kNone},
      {u"", K::kNone},
  };
  NErequest table;
  for (const auto& c : kCases) {
    EXPECT_EQ(requestHandlerKind(table.getActionId(c.action)), c.kind) << vosk::toUtf8(c.action);
  }
  // 18 is one past the highest id in the action table (17), and -1 lies below the 0 that unknown
  // texts get. Neither may land on a neighbouring kind.
  EXPECT_EQ(requestHandlerKind(18), K::kNone);
  EXPECT_EQ(requestHandlerKind(-1), K::kNone);
}

TEST(CreateRequestHandlerTest, ARequestWithoutHandlerStaysWithTheCaller) {
  for (const char16_t* action : {u"FetchNotifications", u"FetchHistoricalNotifications", u"NoSuchAction", u""}) {
    auto request = std::make_unique<NErequest>(action);
    // Kept for comparison, so that the test sees the very same object left in place and not just
    // some non-null request.
    NErequest* const original = request.get();
    EXPECT_EQ(createRequestHandler(request, NEGlobalData::instance()), nullptr);
    EXPECT_EQ(request.get(), original);
  }
}

TEST(CreateRequestHandlerTest, AHandlerTakesTheRequestOrLeavesIt) {
  // Whichever handler classes exist: a request is either owned by the new
  // handler or still with the caller, never lost.
  for (const auto& [name, id] : NErequest::actionTable()) {
    auto request = std::make_unique<NErequest>(name);
    std::unique_ptr<IRequestHandler> handler = createRequestHandler(request, NEGlobalData::instance());
    // Exactly one of the two may be null. Both null would mean a lost request, both non-null a
    // handler made without taking it over.
    EXPECT_NE(handler == nullptr, request == nullptr) << vosk::toUtf8(name) << " " << id;
  }
}

class CountingHandler : public NEBaseRequestHandler {
 public:
  using NEBaseRequestHandler::NEBaseRequestHandler;
  bool executeRequest() override { return true; }
};

TEST(CreateRequestHandlerTest, ATestingFactoryDecidesAlone) {
  int calls = 0;
  setRequestHandlerFactoryForTesting(
      [&calls](std::unique_ptr<NErequest>& request, NEGlobalData& global) -> std::unique_ptr<IRequestHandler> {
        // Counted before the filter, so a declined request counts too: one accepted and one
        // declined make 2.
        ++calls;
        if (request->getAction() != u"FetchNotifications") return nullptr;
        return std::make_unique<CountingHandler>(std::move(request), global);
      });
  auto fetch = std::make_unique<NErequest>(u"FetchNotifications");
  EXPECT_NE(createRequestHandler(fetch, NEGlobalData::instance()), nullptr);
  EXPECT_EQ(fetch, nullptr);
  auto other = std::make_unique<NErequest>(u"GetDataByID");
  // GetDataByID has a handler kind of its own, so null here shows that a refusal by the testing
  // factory is final.
  EXPECT_EQ(createRequestHandler(other, NEGlobalData::instance()), nullptr);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(calls, 2);
  // The lambda refers to the local counter, so it must not stay installed after this test returns.
  setRequestHandlerFactoryForTesting({});
}

}  // namespace
}  // namespace zendrel::NotificationEngine
