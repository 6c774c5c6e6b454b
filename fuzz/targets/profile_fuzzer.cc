// The user's profile document, the container's answer to
// "GetUserProfileXml": the input is that answer when "SignInComplete" signs
// a user in (whoever the profile names, with their store), and the first
// answer of the profile refresh of "UpdateUserProfile", which asks again
// until a profile carries an access token (the second answer does).
//
// Which session the input meets is a function of the input, so that an
// input always takes the same paths: one in kSignedInShare (by its size)
// starts with the fuzzing user signed in, and its sign-in replaces that
// session; the others start with nobody signed in, the container's sign-in
// at the start of a day. A start from the fuzzing user's session costs the
// worker two session changes with a store open each (the fuzzing user's,
// and the input's): about seven times what a start from none costs, which
// is at most one open and one close, and none at all for a profile without
// a user. At one in 32 the replacing starts still run thousands of times a
// minute and take a fifth of the target's time; at one in 8 they took
// half. Whoever the input signed in is signed out before it ends, so that
// each input frees what it allocated (see EngineHost::signOut).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/engine_host.h"
#include "support/fuzz_text.h"

namespace {

constexpr char16_t kContainer[] = u"K4Container_BL";
constexpr char16_t kGetProfile[] = u"GetUserProfileXml";
constexpr std::size_t kSignedInShare = 32;
// The sizes that start signed in leave this remainder: that of the corpus
// input of a timeout report, which so meets the session it met then.
constexpr std::size_t kSignedInRemainder = 8;

void expectSuccess(const hostsim::Reply& reply, const char* event) {
  if (reply.text == u"Success") return;
  std::fprintf(stderr, "%s did not answer Success\n", event);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  wexa_fuzz::EngineHost& engine = wexa_fuzz::EngineHost::instance();
  hostsim::Host& host = engine.host();
  const std::u16string profile = wexa_fuzz::textFromBytes(data, size);
  if (size % kSignedInShare == kSignedInRemainder) {
    engine.beginInput();
  } else {
    engine.beginInputSignedOut();
  }

  host.setReply(kContainer, kGetProfile, hostsim::ScriptedReply::owned(profile));
  expectSuccess(engine.deliver(u"SignInComplete", u""), "SignInComplete");
  engine.settle();

  host.setReply(kContainer, kGetProfile, hostsim::ScriptedReply::owned(wexa_fuzz::kFuzzProfile));
  host.queueReply(kContainer, kGetProfile, hostsim::ScriptedReply::owned(profile));
  expectSuccess(engine.deliver(u"UpdateUserProfile", u""), "UpdateUserProfile");

  engine.signOut();
  engine.endInput();
  return 0;
}
