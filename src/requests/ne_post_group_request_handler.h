// NEPostGroupRequestHandler: several "PostNotification" requests that waited
// in the queue one behind the other, stored in one transaction with one
// commit instead of one commit each. A notification engine is bound by its
// commits; posts that come in faster than one commit each share them.
//
// Each post is read and given its id as on its own; then every notification
// of the group is written and the group committed; then, in the order the
// posts arrived, each stored post signals its observers and is acknowledged,
// exactly as a post on its own is after its commit. When the commit fails no
// post of the group is signalled or acknowledged, and each logs the failure
// line of a post that could not be stored. The engine manager makes the
// group (bounded by kMaxPosts and kMaxBytes); a request that is not a post
// ends it, so no request is reordered. Posts that come in while the group is
// being read join it before its commit (the manager hands them over through
// `more`), so that a burst that begins with one post still shares one
// commit; a post alone is stored as a post on its own is, at the cost of one
// look at the queue.
//
// Worker thread only, like every handler.
//
//   NEPostGroupRequestHandler group(std::move(requests), global);
//   group.executeRequest();
//   for (size_t i = 0; i < group.size(); ++i) if (!group.posted(i)) report(group.requestor(i));
#ifndef WEXA_REQUESTS_NE_POST_GROUP_REQUEST_HANDLER_H_
#define WEXA_REQUESTS_NE_POST_GROUP_REQUEST_HANDLER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "requests/ne_base_request_handler.h"
#include "requests/ne_local_notifications_request_handler.h"
#include "requests/ne_request.h"

namespace zendrel::NotificationEngine {

class NEGlobalData;

class NEPostGroupRequestHandler : public IRequestHandler {
 public:
  // At most this many posts share one commit: the last of them waits for
  // the commit of all, and a group's rows are held in memory until it.
  static constexpr std::size_t kMaxPosts = 64;
  // ... and at most this much request text (UTF-16 bytes), whichever
  // bound comes first; a group always takes its first post.
  static constexpr std::size_t kMaxBytes = std::size_t{4} * 1024 * 1024;

  // The posts that wait at the front of the queue now, in arrival order: at
  // most `posts` of them and `bytes` of request text. Called on the worker
  // thread with no lock held.
  using MorePosts = std::function<std::vector<std::unique_ptr<NErequest>>(std::size_t posts, std::size_t bytes)>;

  // Takes the requests (each a "PostNotification"), in arrival order, and
  // where the posts that arrive behind them come from (none when empty).
  NEPostGroupRequestHandler(std::vector<std::unique_ptr<NErequest>> requests, NEGlobalData& global,
                            MorePosts more = {});
  ~NEPostGroupRequestHandler() override;
  NEPostGroupRequestHandler(const NEPostGroupRequestHandler&) = delete;
  NEPostGroupRequestHandler& operator=(const NEPostGroupRequestHandler&) = delete;

  // True when every post of the group was stored.
  bool executeRequest() override;
  // A post is not interrupted: true.
  bool cancelCurrentRequest() override { return true; }

  [[nodiscard]] std::size_t size() const { return posts_.size(); }
  // After executeRequest: whether post i was stored (and then signalled
  // and acknowledged).
  [[nodiscard]] bool posted(std::size_t i) const { return i < posted_.size() && posted_[i]; }
  // The requestor recorded while post i was read.
  [[nodiscard]] const std::u16string& requestor(std::size_t i) const { return requestors_.at(i); }

 private:
  void add(std::vector<std::unique_ptr<NErequest>> requests);

  NEGlobalData& global_;
  MorePosts more_;
  // Request text of the posts taken (UTF-16 bytes).
  std::size_t bytes_ = 0;
  std::vector<std::unique_ptr<NELocalNotificationsRequestHandler>> posts_;
  std::vector<bool> posted_;
  std::vector<std::u16string> requestors_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_POST_GROUP_REQUEST_HANDLER_H_
