// The message layer behind the exports: reply ownership, the incoming
// conversion, dispatch by name, identity from the arguments document and
// every send operation, with hostsim playing the host.
#include "host/process_message_manager.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <string>
#include <vector>

#include "host/plugin_entry.h"
#include "hostsim/host.h"
#include "support/host_fixture.h"
#include "utils/log.h"

namespace zendrel::NotificationEngine {
namespace {

using namespace std::chrono_literals;
using hostsim::ScriptedReply;
using hostsim::TextField;
using wexa_test::InProcessTest;

// Drives the message layer in both directions with the simulated host on the other side. Incoming
// records are checked, converted to a ContainerMessage and dispatched by name, and the
// HandlerReply becomes a text pointer with or without a release routine. Outgoing sends build a
// record, call the host's sendMessage and copy the answer into the caller's string. Fixture tests
// share host_ and applet(), and must initialize before they send or look for log lines, since that
// call brings the callbacks; the other tests build their own manager and need no host.
constexpr char16_t kSuccess[] = u"Success";

// ------------------------------------------------------------ replies

TEST_F(InProcessTest, ConstantReplyIsHandedOverAsItIs) {
  applet().registerHandler(u"StartUp", [](std::u16string) { return HandlerReply::constant(kSuccess); });
  const hostsim::Reply r = host_.deliver({.name = u"StartUp"});
  // Compares addresses, not texts: the host gets the constant itself, so a handler may pass only
  // text that outlives the call this way.
  EXPECT_EQ(r.pointer, kSuccess);
  EXPECT_FALSE(r.owned);
  EXPECT_FALSE(r.slotNotCleared);
}

TEST_F(InProcessTest, OwnedReplyIsAHeapCopyWithTheReleaseRoutine) {
  const std::u16string text = u"<profile>\u00e9\U0001F600</profile>";
  applet().registerHandler(u"Echo", [](std::u16string data) { return HandlerReply::owned(std::move(data)); });
  const hostsim::DeliveryRecord record({.name = u"Echo", .data = text});

  // The raw call keeps the pointer and the slot in the test's hands; deliver would already have
  // released the reply.
  ReleaseTextFn slot = nullptr;
  const char16_t* reply = host_.processRaw(record.record(), &slot);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(slot, &releaseReplyText);
  EXPECT_EQ(std::u16string(reply), text);
  // A buffer of the C heap, terminator included.
  EXPECT_GE(malloc_usable_size(const_cast<char16_t*>(reply)), (text.size() + 1) * sizeof(char16_t));
  // The reply is gone after this call, so each check that reads it stands above. The routine also
  // accepts null and answers 1 for it.
  EXPECT_EQ(slot(reply), 1);
  EXPECT_EQ(slot(nullptr), 1);

  // Through the simulator's delivery the routine is called once.
  const hostsim::Reply r = host_.deliver({.name = u"Echo", .data = text});
  EXPECT_TRUE(r.owned);
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(r.releaseResult, 1);
}

TEST_F(InProcessTest, ReplyChoice) {
  // A non-null constant decides the answer, even when it is empty or an owned text is present.
  // Without one, the owned text is copied to the heap only if it is not empty; an empty one goes
  // out with nothing to release.
  const struct {
    const char* what;
    HandlerReply answer;
    std::u16string text;
    bool owned;
  } kCases[] = {
      {"constant wins over owned text", {u"ignored", kSuccess}, kSuccess, false},
      {"empty owned text", HandlerReply::owned(u""), u"", false},
      {"constant empty text", HandlerReply::constant(u""), u"", false},
      {"owned text", HandlerReply::owned(u"x"), u"x", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const HandlerReply answer = c.answer;
    // Relies on a second registration replacing the first, as the same name is used in each round.
    // The answer is captured by value because the handler stays registered after this round's
    // local is gone.
    applet().registerHandler(u"M", [answer](std::u16string) { return answer; });
    const hostsim::Reply r = host_.deliver({.name = u"M"});
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.owned, c.owned);
    EXPECT_FALSE(r.null);
  }
}

// With no slot the host could not learn how to give a heap copy back, so it gets an empty text
// that needs no release. The reply is still not null.
TEST_F(InProcessTest, OwnedReplyWithoutReleaseSlotBecomesEmptyText) {
  applet().registerHandler(u"M", [](std::u16string) { return HandlerReply::owned(u"x"); });
  const hostsim::DeliveryRecord record({.name = u"M"});
  const char16_t* reply = host_.processRaw(record.record(), nullptr);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::u16string(reply), u"");
}

// The caller may be a C program, which cannot handle a C++ exception. The layer catches it and
// answers with an empty, unowned text, the same as for an unknown name.
TEST_F(InProcessTest, HandlerExceptionDoesNotCrossTheBoundary) {
  applet().registerHandler(u"M", [](std::u16string) -> HandlerReply { throw std::runtime_error("boom"); });
  const hostsim::Reply r = host_.deliver({.name = u"M"});
  EXPECT_EQ(r.text, u"");
  EXPECT_FALSE(r.owned);
}

// ------------------------------------------------------------ dispatch

TEST_F(InProcessTest, RegisteringANameAgainReplacesItsHandler) {
  applet().registerHandler(u"StartUp", [](std::u16string) { return HandlerReply::owned(u"first"); });
  applet().registerHandler(u"StartUp", [](std::u16string) { return HandlerReply::owned(u"second"); });
  EXPECT_EQ(host_.deliver({.name = u"StartUp"}).text, u"second");
}

TEST_F(InProcessTest, NamesMatchExactly) {
  applet().registerHandler(u"StartUp", [](std::u16string) { return HandlerReply::constant(kSuccess); });
  // Needed for the warning checked below: without the log callback from this call no line is
  // written. Dispatch itself works without it.
  host_.initialize(hostsim::argumentsXml());
  for (const std::u16string name : {u"startup", u"StartUp ", u"Start"}) {
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.name = name}).text, u"");
    // A wait of 0 ms is enough, because the line is written on the calling thread before deliver
    // returns.
    EXPECT_TRUE(host_.waitForLog(hostsim::logFormat(u"WARN: %s message is not defined"), 0ms, from));
  }
  EXPECT_EQ(host_.deliver({.name = u"StartUp"}).text, kSuccess);
}

TEST_F(InProcessTest, HandlerGetsTheData) {
  std::u16string seen;
  // The handler refers to a local of this test, so M may not be delivered once the test body has
  // ended.
  applet().registerHandler(u"M", [&seen](std::u16string data) {
    seen = std::move(data);
    return HandlerReply::constant(kSuccess);
  });
  (void)host_.deliver({.name = u"M", .data = u"<a>1</a>"});
  EXPECT_EQ(seen, u"<a>1</a>");
}

TEST(ProcessMessageManagerTest, UnknownNameLeavesTheReplyAsItWas) {
  ProcessMessageManager manager;
  // Both members are set, so a write to either one by the failed lookup would show.
  HandlerReply reply{u"before", kSuccess};
  EXPECT_FALSE(manager.onProcessMessage(u"Nope", u"", reply, ContainerMessage{}));
  EXPECT_EQ(reply.text, u"before");
  EXPECT_EQ(reply.staticText, kSuccess);

  manager.registerHandler(u"Yes", [](std::u16string) { return HandlerReply::owned(u"after"); });
  EXPECT_TRUE(manager.onProcessMessage(u"Yes", u"", reply, ContainerMessage{}));
  EXPECT_EQ(reply.text, u"after");
  // The whole reply is replaced, not just its text. A constant left over from before would win
  // over "after".
  EXPECT_EQ(reply.staticText, nullptr);
}

// ------------------------------------------------------------ incoming records

TEST_F(InProcessTest, IncomingConversionReadsWhatTheVersionHolds) {
  // The texts differ from one another and flagB differs from its neighbours, so a conversion that
  // swaps two fields or reads a flag one byte off is noticed.
  const hostsim::Message base{.targetType = u"Applet",
                              .targetName = u"WexaClient",
                              .targetVersion = u"1.0",
                              .targetInstanceId = u"ti",
                              .sourceId = u"obs",
                              .sourceVersion = u"2.0",
                              .sourceInstanceId = u"si",
                              .name = u"M",
                              .data = u"<d/>",
                              .oneWay = 1,
                              .flagB = 0,
                              .flagC = 1,
                              .extra = u"ext",
                              .requestorFlag = 1,
                              .flagE = 1,
                              .flagF = 1};
  // Version 2 adds extra and requestorFlag, version 3 adds flagE and flagF. What a version lacks
  // must arrive as empty or 0, although the base message sets all of it. Version 0 is read like
  // version 1.
  const struct {
    int32_t version;
    std::u16string extra;
    uint8_t requestorFlag, flagE, flagF;
  } kCases[] = {
      {1, u"", 0, 0, 0},       // garbage behind the record is not read
      {2, u"ext", 1, 0, 0},
      {3, u"ext", 1, 1, 1},
      {4, u"ext", 1, 1, 1},    // a later layout starts with version 3's
      {0, u"", 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    hostsim::Message m = base;
    m.version = c.version;
    (void)host_.deliver(m);
    // The list is not cleared between rounds, so the last entry is this round's. No handler is
    // registered for M: the applet records a message whether or not its name is known.
    const ContainerMessage got = applet().received().back();
    EXPECT_EQ(got.targetType, u"Applet");
    EXPECT_EQ(got.targetName, u"WexaClient");
    EXPECT_EQ(got.targetVersion, u"1.0");
    EXPECT_EQ(got.targetInstanceId, u"ti");
    EXPECT_EQ(got.sourceId, u"obs");
    EXPECT_EQ(got.sourceVersion, u"2.0");
    EXPECT_EQ(got.sourceInstanceId, u"si");
    EXPECT_EQ(got.name, u"M");
    EXPECT_EQ(got.data, u"<d/>");
    EXPECT_EQ(got.oneWay, 1);
    EXPECT_EQ(got.flagB, 0);
    EXPECT_EQ(got.flagC, 1);
    EXPECT_EQ(got.extra, c.extra);
    EXPECT_EQ(got.requestorFlag, c.requestorFlag);
    EXPECT_EQ(got.flagE, c.flagE);
    EXPECT_EQ(got.flagF, c.flagF);
  }
}

TEST_F(InProcessTest, NullExtraOfVersion2CountsAsEmpty) {
  (void)host_.deliver({.version = 2, .name = u"M", .nullTexts = hostsim::bit(TextField::kExtra)});
  ASSERT_EQ(applet().received().size(), 1u);
  EXPECT_EQ(applet().received()[0].extra, u"");
}

// sourceVersion is one of the nine texts that must be present in every version, unlike extra
// above. The record is refused before the applet sees it, so not even an unknown-name message is
// recorded.
TEST_F(InProcessTest, InvalidRecordIsNotDispatched) {
  (void)host_.deliver({.name = u"M", .nullTexts = hostsim::bit(TextField::kSourceVersion)});
  EXPECT_TRUE(applet().received().empty());
}

// ------------------------------------------------------------ initialisation

TEST_F(InProcessTest, InitializeKeepsCallbacksAndReadsIdentity) {
  const hostsim::InitOptions options{.word4 = 0x44, .word5 = 0x55};
  // Built from the same options as the initialize call below, so its function pointers are the
  // ones the applet should have kept.
  const HostInitRecord init = host_.initRecord(options);
  EXPECT_EQ(host_.initialize(hostsim::argumentsXml({.appletID = u"WexaClient",
                                                    .appletVersion = u"3.1",
                                                    .appletInstanceID = u"{I}",
                                                    .appletDIR = u"/opt/w",
                                                    .isHighDPI = u"1"}),
                             options),
            0);
  EXPECT_EQ(applet().initializeCalls(), 1);
  EXPECT_EQ(applet().appletID(), u"WexaClient");
  EXPECT_EQ(applet().appletVersion(), u"3.1");
  EXPECT_EQ(applet().appletInstanceID(), u"{I}");
  EXPECT_EQ(applet().appletDIR(), u"/opt/w");
  EXPECT_TRUE(applet().isHighDPI());
  const HostCallbacks* callbacks = applet().getHostCallbacks();
  EXPECT_EQ(callbacks->sendMessage, init.sendMessage);
  EXPECT_EQ(callbacks->log, init.log);
  EXPECT_EQ(callbacks->word4, 0x44u);
  EXPECT_EQ(callbacks->word5, 0x55u);
  // The log callback is stored once per module, so each of these two holders has to be checked by
  // itself.
  EXPECT_EQ(vosk::logHolder(vosk::LogModule::kUtils), init.log);
  EXPECT_EQ(vosk::logHolder(vosk::LogModule::kEngine), init.log);
}

TEST_F(InProcessTest, SecondInitializeDoesNotReachTheApplet) {
  host_.initialize(hostsim::argumentsXml({.appletID = u"First"}));
  // If this call got through, sendMessage would become null and the identity "Second". The checks
  // below therefore cover both the callbacks and the arguments.
  host_.initialize(hostsim::argumentsXml({.appletID = u"Second"}), {.sendCallback = false});
  EXPECT_EQ(applet().initializeCalls(), 1);
  EXPECT_EQ(applet().appletID(), u"First");
  EXPECT_NE(applet().getHostCallbacks()->sendMessage, nullptr);
}

TEST(ProcessMessageManagerTest, IsHighDpiOnlyForExactlyOne) {
  // The text is taken as it is on both builds, its blanks included.
  const struct {
    std::u16string value;
    bool highDpi;
  } kCases[] = {{u"1", true}, {u"true", false}, {u"0", false}, {u"", false}, {u"01", false}, {u" 1", false},
                {u"1 ", false}, {u"1 1", false}, {u"yes", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.value.begin(), c.value.end()));
    // A new manager for each value, so that a true from one case cannot carry over into the next.
    ProcessMessageManager manager;
    // The method returns 1 where the exported initialize answers 0. A null init record is allowed
    // and leaves the callbacks empty.
    EXPECT_EQ(manager.onInitialize(hostsim::argumentsXml({.isHighDPI = c.value}), nullptr), 1);
    EXPECT_EQ(manager.appletID(), u"WexaClient");  // the document was read
    EXPECT_EQ(manager.isHighDPI(), c.highDpi);
  }
  // An absent element counts as "not high DPI", the same as an empty one.
  ProcessMessageManager missing;
  (void)missing.onInitialize(u"<CommandLineArguments><appletID>A</appletID></CommandLineArguments>", nullptr);
  EXPECT_EQ(missing.appletID(), u"A");
  EXPECT_FALSE(missing.isHighDPI());
}

TEST(ProcessMessageManagerTest, UnreadableArgumentsLeaveIdentityEmpty) {
  // Empty, not XML, wrongly nested, and well formed under another root. In the third case an "A"
  // stands before the error, but nothing may be taken from a document that fails to parse.
  for (const std::u16string args : {u"", u"not xml", u"<CommandLineArguments><appletID>A</CommandLineArguments>",
                                    u"<Other><appletVersion>1</appletVersion></Other>"}) {
    ProcessMessageManager manager;
    // Unreadable arguments are no failure: the call still returns 1 and the manager stays usable
    // with an empty identity.
    EXPECT_EQ(manager.onInitialize(args, nullptr), 1);
    EXPECT_EQ(manager.appletID(), u"");
    EXPECT_EQ(manager.appletVersion(), u"");
    EXPECT_EQ(manager.appletInstanceID(), u"");
    EXPECT_EQ(manager.appletDIR(), u"");
    EXPECT_FALSE(manager.isHighDPI());
    // getHostCallbacks can be followed even though no init record was given; it is the members
    // inside that are null.
    EXPECT_EQ(manager.getHostCallbacks()->sendMessage, nullptr);
  }
}

// The element may sit at any depth, here one level below the root, but the values still have to be
// inside CommandLineArguments: the Other document in the test above yields nothing.
TEST(ProcessMessageManagerTest, DescendantPathsFindTheArgumentsAnywhere) {
  ProcessMessageManager manager;
  (void)manager.onInitialize(
      u"<host><CommandLineArguments><appletID>Deep</appletID><isHighDPI>1</isHighDPI></CommandLineArguments></host>",
      nullptr);
  EXPECT_EQ(manager.appletID(), u"Deep");
  EXPECT_TRUE(manager.isHighDPI());
}

// ------------------------------------------------------------ sends

// Every record the engine hands the host: version 3, flagB 1, flagC 0 unless
// asked, ten non-null texts, zero padding, a release slot cleared first.
void expectWellFormed(const hostsim::SentMessage& m) {
  EXPECT_EQ(m.version, 3);
  // A bit mask with one bit per text field, so 0 means that none of them was null.
  EXPECT_EQ(m.nullTexts, 0);
  EXPECT_EQ(m.flagB, 1);
  EXPECT_EQ(m.extra, u"");
  EXPECT_EQ(m.requestorFlag, 0);
  EXPECT_EQ(m.flagE, 0);
  EXPECT_EQ(m.flagF, 0);
  EXPECT_EQ(m.padding0, 0);
  EXPECT_EQ(m.padding1, 0);
  EXPECT_TRUE(m.hadReleaseSlot);
  // A host that answers with a constant may leave the slot untouched. Were it not cleared first, a
  // leftover value would be taken for a release routine and called on text that is not the
  // engine's to give back.
  EXPECT_TRUE(m.releaseSlotWasNull);
}

// Gives each test an initialised applet with a known identity and a mark taken after the set-up,
// so that anything sent before the test body is not counted.
class SendTest : public InProcessTest {
 protected:
  void SetUp() override {
    host_.initialize(hostsim::argumentsXml(
        {.appletID = u"WexaClient", .appletVersion = u"3.1", .appletInstanceID = u"{I}"}));
    // The identity also without a working XML facade.
    applet().setIdentityForTesting(u"WexaClient", u"3.1", u"{I}");
    from_ = host_.mark();
  }
  // Returns the message recorded since from_ and reports a failure unless there is exactly one.
  // With none it returns an empty record, because back() on an empty vector is undefined; with
  // several it returns the last.
  hostsim::SentMessage only() {
    const auto sent = host_.messages(hostsim::anyMessage(), from_);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? hostsim::SentMessage{} : sent.back();
  }
  // The point in the host's record where a test starts looking. Tests move it forward with mark()
  // between steps.
  uint64_t from_ = 0;
};

TEST_F(SendTest, SendOperationsAddressTheirMessages) {
  using Send = std::function<void(ProcessMessageManager&, std::u16string&)>;
  const struct {
    const char* what;
    Send send;
    std::u16string targetType, targetName, targetVersion;
    uint8_t oneWay;
  } kCases[] = {
      {"sendToCore", [](ProcessMessageManager& p, std::u16string& r) { p.sendToCore(r, u"N", u"D"); }, u"Core", u"",
       u"", 0},
      {"sendToCoreOneWay", [](ProcessMessageManager& p, std::u16string& r) { p.sendToCoreOneWay(r, u"N", u"D"); },
       u"Core", u"", u"", 1},
      {"sendToContainer", [](ProcessMessageManager& p, std::u16string& r) { p.sendToContainer(r, u"N", u"D"); },
       u"Container", u"", u"", 0},
      {"sendToContainerOneWay",
       [](ProcessMessageManager& p, std::u16string& r) { p.sendToContainerOneWay(r, u"N", u"D"); }, u"Container",
       u"", u"", 1},
      {"sendToApplet",
       [](ProcessMessageManager& p, std::u16string& r) { p.sendToApplet(r, u"UNCEngine", u"1.0", u"N", u"D"); },
       u"Applet", u"UNCEngine", u"1.0", 0},
      {"sendToAppletOneWay",
       [](ProcessMessageManager& p, std::u16string& r) { p.sendToAppletOneWay(r, u"obs", u"2", u"N", u"D"); },
       u"Applet", u"obs", u"2", 1},
  };
  // The wildcard is needed because the cases address different targets, among them Core and
  // Container with an empty target name.
  host_.setReply(u"*", u"N", ScriptedReply::constant(u"answer"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Moved in each round; otherwise only() would also find the messages of the rounds before and
    // fail from the second case on.
    from_ = host_.mark();
    std::u16string reply = u"stale";
    c.send(applet(), reply);
    // The old content is replaced, and a one-way send passes the host's answer on as well.
    EXPECT_EQ(reply, u"answer");
    const hostsim::SentMessage m = only();
    expectWellFormed(m);
    EXPECT_EQ(m.targetType, c.targetType);
    EXPECT_EQ(m.targetName, c.targetName);
    EXPECT_EQ(m.targetVersion, c.targetVersion);
    EXPECT_EQ(m.targetInstanceId, u"");
    EXPECT_EQ(m.name, u"N");
    EXPECT_EQ(m.data, u"D");
    EXPECT_EQ(m.oneWay, c.oneWay);
    EXPECT_EQ(m.flagC, 0);
    EXPECT_EQ(m.sourceId, u"WexaClient");
    EXPECT_EQ(m.sourceVersion, u"3.1");
    EXPECT_EQ(m.sourceInstanceId, u"{I}");
  }
}

TEST_F(SendTest, SendMessageFillsOnlyEmptySenderFields) {
  ContainerMessage m;
  m.targetType = u"Applet";
  m.targetName = u"obs";
  // The sender's id is given while its version and instance id stay empty: each field is filled on
  // its own, so X is kept next to the applet's 3.1 and {I}.
  m.sourceId = u"X";
  m.name = u"N";
  m.flagC = 1;
  std::u16string reply;
  applet().sendMessage(reply, m);
  const hostsim::SentMessage sent = only();
  EXPECT_EQ(sent.sourceId, u"X");
  EXPECT_EQ(sent.sourceVersion, u"3.1");
  EXPECT_EQ(sent.sourceInstanceId, u"{I}");
  EXPECT_EQ(sent.flagC, 1);
  EXPECT_EQ(sent.targetType, u"Applet");
}

TEST_F(SendTest, HostAnswers) {
  const struct {
    const char* what;
    ScriptedReply answer;
    std::u16string reply;
  } kCases[] = {
      {"constant", ScriptedReply::constant(u"<r>c</r>"), u"<r>c</r>"},
      {"owned", ScriptedReply::owned(u"<r>o\u00e9</r>"), u"<r>o\u00e9</r>"},
      {"null", ScriptedReply::null(), u""},
      {"constant empty", ScriptedReply::constant(u""), u""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Setting the reply again for the same target and name replaces the one from the round before.
    host_.setReply(u"K4Container_BL", u"GetUserProfileXml", c.answer);
    // Shows that a null or empty answer clears the caller's string and does not leave the old text
    // in it.
    std::u16string reply = u"stale";
    applet().sendToApplet(reply, u"K4Container_BL", u"1.0", u"GetUserProfileXml", u"");
    EXPECT_EQ(reply, c.reply);
  }
  // Every owned answer was given back exactly once.
  EXPECT_EQ(host_.outstandingOwnedReplies(), 0u);
  EXPECT_EQ(host_.releaseFaults(), 0u);
}

// A missing callback is not an error for the sender: the send returns normally, the string is
// cleared and the host records nothing.
TEST_F(InProcessTest, WithoutSendCallbackEverySendAnswersEmpty) {
  host_.initialize(hostsim::argumentsXml(), {.sendCallback = false});
  std::u16string reply = u"stale";
  applet().sendToCore(reply, u"N", u"");
  EXPECT_EQ(reply, u"");
  EXPECT_TRUE(host_.messages().empty());
}

TEST_F(SendTest, RelativeIsAskedForOnceItAnswered) {
  // Queued, so it answers the first question only; the standing reply below serves the later ones.
  // The target is an empty name because the question goes to Core.
  host_.queueReply(u"", u"GetAppletRelation", ScriptedReply::owned(u"not xml"));
  host_.setReply(u"", u"GetAppletRelation",
                 ScriptedReply::constant(u"<relation><relative_name>Partner</relative_name>"
                                         u"<relative_version>2.5</relative_version></relation>"));

  // An unreadable answer: the message goes out without a target, and the
  // question is asked again next time.
  std::u16string reply;
  applet().sendToRelative(reply, u"Hello", u"<d/>", 1);
  auto sent = host_.messages(hostsim::anyMessage(), from_);
  // One question and the message itself.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].targetType, u"Core");
  EXPECT_EQ(sent[0].name, u"GetAppletRelation");
  EXPECT_EQ(sent[0].data, u"");
  EXPECT_EQ(sent[0].oneWay, 0);
  EXPECT_EQ(sent[1].name, u"Hello");
  EXPECT_EQ(sent[1].targetName, u"");
  EXPECT_EQ(sent[1].targetVersion, u"");

  from_ = host_.mark();
  applet().sendToRelative(reply, u"Hello", u"<d/>", 0);
  applet().sendToRelative(reply, u"Again", u"", 1);
  sent = host_.messages(hostsim::anyMessage(), from_);
  // Three and not four: the first send asks again because the earlier answer was unreadable, and
  // the second uses the name and version kept from the good answer.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].name, u"GetAppletRelation");
  // Entry 0 is the question to Core; the messages to the relative follow it.
  for (int i : {1, 2}) {
    expectWellFormed(sent[i]);
    EXPECT_EQ(sent[i].targetType, u"Applet");
    EXPECT_EQ(sent[i].targetName, u"Partner");
    EXPECT_EQ(sent[i].targetVersion, u"2.5");
  }
  EXPECT_EQ(sent[1].oneWay, 0);
  EXPECT_EQ(sent[2].oneWay, 1);
  EXPECT_EQ(applet().relativeName(), u"Partner");
  EXPECT_EQ(applet().relativeVersion(), u"2.5");
  EXPECT_EQ(host_.outstandingOwnedReplies(), 0u);
}

TEST_F(SendTest, SendsFromManyThreadsAreAllRecorded) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  host_.setReply(u"*", u"*", ScriptedReply::owned(u"ok"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each send has its own reply string, so the applet and the host are all that the threads
    // share.
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) {
        std::u16string reply;
        applet().sendToAppletOneWay(reply, u"obs", u"1", u"Signal", u"");
        EXPECT_EQ(reply, u"ok");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // No waiting is needed, because a send is recorded before it returns and the threads have been
  // joined. The bound is 4 * 50 = 200 messages.
  EXPECT_TRUE(host_.waitForMessageCount(hostsim::named(u"Signal"), kThreads * kEach, 0ms, from_));
  // Each of the 200 answers was an owned text. One not released would remain outstanding here, and
  // one released twice would count as a fault below.
  EXPECT_EQ(host_.outstandingOwnedReplies(), 0u);
  EXPECT_EQ(host_.releaseFaults(), 0u);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
