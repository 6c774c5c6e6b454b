/*
 * Checks how ObserverTarget behaves as a key of std::set: the order in which a set yields its
 * targets, and which fields count when two targets are compared.
 */
#include "requests/observer_target.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace zendrel::NotificationEngine {
namespace {

// Goes through a std::set, so the order is that of operator< and targets with equal keys collapse
// into one.
std::vector<ObserverTarget> inKeyOrder(const std::vector<ObserverTarget>& targets) {
  const std::set<ObserverTarget> keys(targets.begin(), targets.end());
  return {keys.begin(), keys.end()};
}

TEST(ObserverTargetTest, KeysSortDescendingByNamespaceThenSourceIdThenSourceVersion) {
  const std::vector<ObserverTarget> sorted = inKeyOrder({
      {u"a", u"x", u"1", 0},
      {u"b", u"x", u"1", 0},
      {u"ab", u"x", u"1", 0},   // a prefix is the smaller
      {u"b", u"y", u"1", 0},
      {u"b", u"y", u"2", 0},
      {u"B", u"z", u"9", 0},    // upper case is the smaller code unit
      {u"\u00e9", u"", u"", 0}, // compared by UTF-16 code units
  });
  const std::vector<std::u16string> expected = {u"\u00e9/", u"b/y/2", u"b/y/1", u"b/x/1", u"ab/x/1", u"a/x/1",
                                                u"B/z/9"};
  std::vector<std::u16string> actual;
  // The last input has an empty sourceId and prints as its namespace and a slash.
  for (const ObserverTarget& t : sorted) {
    actual.push_back(t.sourceId.empty() ? t.observerNamespace + u"/"
                                        : t.observerNamespace + u"/" + t.sourceId + u"/" + t.sourceVersion);
  }
  EXPECT_EQ(actual, expected);
}

TEST(ObserverTargetTest, TheRequestorFlagIsNoPartOfTheKey) {
  const std::set<ObserverTarget> keys = {{u"ns", u"id", u"1", 0}, {u"ns", u"id", u"1", 1}};
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->requestorFlag, 0);  // the first one inserted stays
  // Neither target is less than the other, which is how std::set decides that two keys are the
  // same; both directions have to hold.
  EXPECT_FALSE(ObserverTarget({u"ns", u"id", u"1", 0}) < ObserverTarget({u"ns", u"id", u"1", 1}));
  EXPECT_FALSE(ObserverTarget({u"ns", u"id", u"1", 1}) < ObserverTarget({u"ns", u"id", u"1", 0}));
}

}  // namespace
}  // namespace zendrel::NotificationEngine
