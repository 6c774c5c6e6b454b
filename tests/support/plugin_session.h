// The steps of a desktop session that the end-to-end tests share: the real
// plug-in loaded by hostsim, started, a user signed in and out through the
// container's events, and requests delivered as engine messages.
//
//   ASSERT_TRUE(wexa_test::startEngine(host_, kBound));
//   ASSERT_TRUE(wexa_test::signInThroughHost(host_, wexa_test::profileXml(u"u1"), kBound));
//   host_.waitForLog(wexa_test::logLine(u"NEUserLoginRequestHandler", u"SignIn Request Completed"));
#ifndef WEXA_TESTS_SUPPORT_PLUGIN_SESSION_H_
#define WEXA_TESTS_SUPPORT_PLUGIN_SESSION_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/host.h"

namespace wexa_test {

// A line of `component` logged with this constant format.
inline hostsim::LogPredicate logLine(std::u16string component, std::u16string format) {
  return [component, format](const hostsim::LogLine& l) { return l.component == component && l.format == format; };
}

// The profile the host hands the engine at sign-in: the name "Name of <id>",
// the e-mail given or "<id>@example.org", and the token given or
// "token-<id>".
inline std::u16string profileXml(const std::u16string& userId, const std::optional<std::u16string>& token = {},
                                 const std::optional<std::u16string>& email = {}) {
  return u"<profileData><Name>Name of " + userId + u"</Name><Email>" + email.value_or(userId + u"@example.org") +
         u"</Email><UserID>" + userId + u"</UserID><AccessToken>" + token.value_or(u"token-" + userId) +
         u"</AccessToken></profileData>";
}

// Initializes the loaded plug-in; true once its worker thread runs.
inline bool startEngine(hostsim::Host& host, std::chrono::milliseconds bound, const hostsim::InitOptions& options = {},
                        const hostsim::Arguments& arguments = {}) {
  host.initialize(hostsim::argumentsXml(arguments), options);
  return host.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), bound).has_value();
}

// The session events come from the host's own sender id, so that they are
// taken whether or not the engine checks host senders.
//
// The session signal the engine sends the container after every sign-in
// and sign-out request.
inline hostsim::MessagePredicate sessionState() {
  return hostsim::sentTo(u"K4Container_BL", u"zamp.notifications.SessionState");
}
// The state it names ("signed-in", "sign-in-failed", "signed-out") and the
// reason of a failure (empty otherwise), of the first such signal at or
// after `from`; nullopt when none came within `bound`.
struct SessionStateSeen {
  std::u16string state;
  std::u16string reason;
};
inline std::optional<SessionStateSeen> waitForSessionState(hostsim::Host& host, uint64_t from,
                                                           std::chrono::milliseconds bound) {
  const std::optional<hostsim::SentMessage> m = host.waitForMessage(sessionState(), bound, from);
  if (!m) return std::nullopt;
  return SessionStateSeen{m->xml().text("/session-state/state"), m->xml().text("/session-state/reason")};
}

// Delivers SignInComplete with `profile` as the container's answer; the mark
// taken before it once the worker has ended the sign-in (the session signal
// came, whether it says signed in or failed, and after a success the line
// that ends the request), nullopt when it did not within `bound`.
inline std::optional<uint64_t> signInThroughHost(hostsim::Host& host, const std::u16string& profile,
                                                 std::chrono::milliseconds bound) {
  host.setReply(u"K4Container_BL", u"GetUserProfileXml", hostsim::ScriptedReply::owned(profile));
  const uint64_t from = host.mark();
  EXPECT_EQ(host.deliver({.sourceId = hostsim::kHostSenderId, .name = u"SignInComplete"}).text, u"Success");
  const std::optional<SessionStateSeen> seen = waitForSessionState(host, from, bound);
  if (!seen) return std::nullopt;
  if (seen->state == u"signed-in" &&
      !host.waitForLog(logLine(u"NEUserLoginRequestHandler", u"SignIn Request Completed"), bound, from)) {
    return std::nullopt;
  }
  return from;
}

// Delivers SignOutComplete; true once the worker has ended the sign-out
// (its session signal came, and the line that ends the request when it had
// a user to sign out).
inline bool signOutThroughHost(hostsim::Host& host, std::chrono::milliseconds bound) {
  const uint64_t from = host.mark();
  EXPECT_EQ(host.deliver({.sourceId = hostsim::kHostSenderId, .name = u"SignOutComplete"}).text, u"Success");
  const std::optional<SessionStateSeen> seen = waitForSessionState(host, from, bound);
  if (!seen.has_value() || seen->state != u"signed-out") return false;
  return host.logLines(logLine(u"NEUserLoginRequestHandler", u"Processing Sign-Out Request"), from).empty() ||
         host.waitForLog(logLine(u"NEUserLoginRequestHandler", u"SignOut Request Completed"), bound, from)
             .has_value();
}

// Delivers `xml` as an engine message from applet `sourceId`; an engine
// message's reply is always empty.
inline void sendEngineMessage(hostsim::Host& host, const std::u16string& sourceId, const std::u16string& xml) {
  EXPECT_EQ(host.deliver({.sourceId = sourceId, .sourceVersion = u"2.1", .name = u"zamp.notifications", .data = xml})
                .text,
            u"");
}

// The tables before the first migration: what migration 1 starts from.
inline const std::vector<std::string> kVersion0Layout = {
    "CREATE TABLE NotificationData (NotificationID varchar2(50), Type varchar2(50), SubType varchar2(50), "
    "UserID TEXT, State varchar2(50), CreationTime UNSIGNED BIG INT, ModifiedTime UNSIGNED BIG INT, Priority INT, "
    "Data TEXT, SourceContext varchar2(50), PRIMARY KEY (NotificationID))",
    "CREATE TABLE NotificationListeners (Type varchar2(50), SubType varchar2(50), Observer varchar2(255), "
    "Conditions TEXT, PRIMARY KEY (Type, SubType, Observer))",
    "CREATE TABLE NotificationSettings (UserID TEXT, Key varchar2(255), Value TEXT, PRIMARY KEY (UserID, Key))",
    "CREATE TABLE NotificationMeta (Key varchar2(255), Value TEXT, PRIMARY KEY (Key))",
};

}  // namespace wexa_test

#endif  // WEXA_TESTS_SUPPORT_PLUGIN_SESSION_H_
