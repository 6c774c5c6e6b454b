// The component-library (COM) apartment that the XML facade's documents
// need on Windows: a guard initialises COM on the calling thread for its
// lifetime and uninitialises it at the end when it was the one that
// initialised it. Elsewhere there is nothing to initialise; the guard
// keeps the places that need one visible and costs nothing.
#ifndef WEXA_PLATFORM_COM_H_
#define WEXA_PLATFORM_COM_H_

namespace platform {

class ScopedComApartment {
 public:
#if defined(_WIN32)
  ScopedComApartment();
  ~ScopedComApartment();
#else
  ScopedComApartment() = default;
#endif
  ScopedComApartment(const ScopedComApartment&) = delete;
  ScopedComApartment& operator=(const ScopedComApartment&) = delete;

#if defined(_WIN32)
 private:
  bool initialised_ = false;
#endif
};

}  // namespace platform

#endif  // WEXA_PLATFORM_COM_H_
