// The component-library apartment of the XML facade's home platform. There
// is nothing to initialise here; the guard keeps the places that need one
// visible and costs nothing.
#ifndef WEXA_PLATFORM_COM_H_
#define WEXA_PLATFORM_COM_H_

namespace platform {

class ScopedComApartment {
 public:
  ScopedComApartment() = default;
  ScopedComApartment(const ScopedComApartment&) = delete;
  ScopedComApartment& operator=(const ScopedComApartment&) = delete;
};

}  // namespace platform

#endif  // WEXA_PLATFORM_COM_H_
