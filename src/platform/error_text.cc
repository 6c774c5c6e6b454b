#include "platform/error_text.h"

#include <cstring>

namespace platform {

std::string systemErrorText(int error) { return std::strerror(error); }

}  // namespace platform
