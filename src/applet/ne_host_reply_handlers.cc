// The container events of NEAppletInterface that carry data from the host:
// proxy credentials, the user's feature response and the notifications that
// "UNCEngine" received from the server. For now they answer and keep
// nothing: the credentials, the features and the notifications are not
// taken over yet.
#include <string>

#include "applet/ne_applet_interface.h"
#include "platform/com.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {

HandlerReply NEAppletInterface::onProxyCredentialsUpdated(std::u16string /*data*/) {
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onUserContextData(std::u16string data) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  if (!parser.initWithXMLString(data)) return HandlerReply::constant(kReplyFailure);
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onReceivingNotification(std::u16string /*data*/) {
  return HandlerReply::constant(kReplySuccess);
}

}  // namespace zendrel::NotificationEngine
