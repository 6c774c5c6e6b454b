#include "applet/ne_applet_interface.h"

namespace zendrel::NotificationEngine {

NEAppletInterface& NEAppletInterface::getInstance() {
  static NEAppletInterface applet;
  return applet;
}

}  // namespace zendrel::NotificationEngine
