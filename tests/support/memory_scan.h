// Looks through the writable memory of the process (heap, freed blocks
// included, stacks, data) for a marker text in UTF-16 and in UTF-8. The
// marker is kept masked, so that the scanner's own copy of it is never a
// match; the test writes it into its own buffers with writeTo and wipes
// them before it scans.
//
//   const wexa_test::MarkerText marker("proxy-marker-4711");
//   marker.writeTo(document, at);
//   ...
//   EXPECT_EQ(marker.copiesInMemory(), 0);
#ifndef WEXA_TESTS_SUPPORT_MEMORY_SCAN_H_
#define WEXA_TESTS_SUPPORT_MEMORY_SCAN_H_

#include <cstddef>
#include <string>
#include <vector>

namespace wexa_test {

class MarkerText {
 public:
  // An ASCII text of at least eight characters.
  explicit MarkerText(const char* text);

  [[nodiscard]] std::size_t size() const { return masked_.size(); }
  // Writes the marker's characters over text[at, at + size()).
  void writeTo(std::u16string& text, std::size_t at) const;
  // How many copies of the marker, in either form, lie in writable memory,
  // leaving out [skip, skip + skipSize) (a buffer that is meant to hold it).
  [[nodiscard]] std::size_t copiesInMemory(const void* skip = nullptr, std::size_t skipSize = 0) const;

 private:
  std::vector<unsigned char> masked_;
};

// Overwrites every character the string holds and empties it.
void wipeString(std::u16string& text);

}  // namespace wexa_test

#endif  // WEXA_TESTS_SUPPORT_MEMORY_SCAN_H_
