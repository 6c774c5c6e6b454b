// The user's profile document, the container's answer to
// "GetUserProfileXml": the input is that answer when "SignInComplete" signs
// a user in (whoever the profile names, with their store), and the first
// answer of the profile refresh of "UpdateUserProfile", which asks again
// until a profile carries an access token (the second answer does).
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
  engine.beginInput();

  host.setReply(kContainer, kGetProfile, hostsim::ScriptedReply::owned(profile));
  expectSuccess(engine.deliver(u"SignInComplete", u""), "SignInComplete");
  engine.settle();

  host.setReply(kContainer, kGetProfile, hostsim::ScriptedReply::owned(wexa_fuzz::kFuzzProfile));
  host.queueReply(kContainer, kGetProfile, hostsim::ScriptedReply::owned(profile));
  expectSuccess(engine.deliver(u"UpdateUserProfile", u""), "UpdateUserProfile");

  engine.endInput();
  return 0;
}
