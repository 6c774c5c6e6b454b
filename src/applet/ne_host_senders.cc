#include "applet/ne_host_senders.h"

#include <algorithm>

#include "host/host_components.h"

namespace zendrel::NotificationEngine {
namespace {

namespace event = host_components::container_event;
namespace cmd_ctr = host_components::cmd_ctr;

constexpr char16_t kIdSeparator = u',';

bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

}  // namespace

std::span<const HostOnlyMessage> hostOnlyMessages() {
  // The notifications of the server come from the notification component
  // alone; everything else that speaks for the host comes from the
  // container or the command centre, whose ids the integrator names.
  static constexpr HostOnlyMessage kMessages[] = {
      {event::kOnReceivingNotification, HostSender::kUncEngine},
      {event::kStartUp, HostSender::kHostComponent},
      {event::kSignInComplete, HostSender::kHostComponent},
      {event::kTavBrowserRestarted, HostSender::kHostComponent},
      {event::kSigningOut, HostSender::kHostComponent},
      {event::kSignOutComplete, HostSender::kHostComponent},
      {event::kCanQuit, HostSender::kHostComponent},
      {event::kShuttingDown, HostSender::kHostComponent},
      {event::kFreezePanel, HostSender::kHostComponent},
      {event::kUnFreezePanel, HostSender::kHostComponent},
      {event::kUpdateUserProfile, HostSender::kHostComponent},
      {event::kOnInvalidateUserProfile, HostSender::kHostComponent},
      {event::kUserContextData, HostSender::kHostComponent},
      {event::kNoNetworkErrorRetry, HostSender::kHostComponent},
      {event::kNoNetworkErrorRetryCancel, HostSender::kHostComponent},
      {event::kProxyCredentialsUpdated, HostSender::kHostComponent},
      {cmd_ctr::kGetConfigParamResponse, HostSender::kHostComponent},
      {cmd_ctr::kGetServerConfigXml, HostSender::kHostComponent},
  };
  return kMessages;
}

std::optional<HostSender> hostSenderOf(const std::u16string& name) {
  for (const HostOnlyMessage& m : hostOnlyMessages()) {
    if (name == m.name) return m.sender;
  }
  return std::nullopt;
}

void HostSenderPolicy::configure(const std::u16string& idList) {
  hostIds_.clear();
  std::size_t start = 0;
  while (start <= idList.size()) {
    std::size_t end = idList.find(kIdSeparator, start);
    if (end == std::u16string::npos) end = idList.size();
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && isBlank(idList[first])) ++first;
    while (last > first && isBlank(idList[last - 1])) --last;
    if (last > first) hostIds_.emplace_back(idList.substr(first, last - first));
    start = end + 1;
  }
}

bool HostSenderPolicy::accepts(const std::u16string& name, const std::u16string& sourceId) const {
  const std::optional<HostSender> sender = hostSenderOf(name);
  if (!sender.has_value()) return true;
  switch (*sender) {
    case HostSender::kUncEngine:
      return sourceId == host_components::unc_engine::kName;
    case HostSender::kHostComponent:
      return hostIds_.empty() || std::find(hostIds_.begin(), hostIds_.end(), sourceId) != hostIds_.end();
  }
  return false;
}

}  // namespace zendrel::NotificationEngine
