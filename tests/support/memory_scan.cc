/*
 * Counts the copies of a marker text that lie in the process's own writable memory. A scan asks
 * the operating system for the writable regions, then walks each one twice, once for the marker as
 * consecutive bytes and once with a zero byte after each character, and adds up the matches. The
 * marker stays masked throughout: memory bytes are masked for the comparison, and the marker is
 * not unmasked for it.
 */
#include "support/memory_scan.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace wexa_test {
namespace {

// XOR with the same value undoes itself, so one constant both masks and unmasks: 'p' (0x70) is
// stored as 0xD5, and 0xD5 ^ 0xA5 gives 0x70 again in writeTo.
constexpr unsigned char kMask = 0xA5;
// Mappings this large are a sanitizer's shadow, not the program's memory.
constexpr std::uintptr_t kLargestRegion = std::uintptr_t{256} << 20;

struct Region {
  std::uintptr_t begin;
  std::uintptr_t end;
};

#if defined(_WIN32)
std::vector<Region> writableRegions() {
  std::vector<Region> regions;
  MEMORY_BASIC_INFORMATION info;
  // Each step starts where the last region ended. The walk stops when VirtualQuery no longer fills
  // the whole structure, as it does past the last user address.
  for (auto* at = static_cast<const unsigned char*>(nullptr); VirtualQuery(at, &info, sizeof(info)) == sizeof(info);
       at = static_cast<const unsigned char*>(info.BaseAddress) + info.RegionSize) {
    constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    // Only committed pages can be read, and touching a guard page raises an exception, so both
    // checks must come before countIn reads the region.
    if (info.State != MEM_COMMIT || (info.Protect & kWritable) == 0 || (info.Protect & PAGE_GUARD) != 0) continue;
    const auto begin = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
    if (info.RegionSize <= kLargestRegion) regions.push_back({begin, begin + info.RegionSize});
  }
  return regions;
}
#else
std::vector<Region> writableRegions() {
  std::vector<Region> regions;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    const std::size_t dash = range.find('-');
    // The range is hexadecimal with an exclusive end: "1000-3000" gives begin 0x1000, end 0x3000
    // and a length of 0x2000 bytes.
    const std::uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - begin > kLargestRegion) continue;
    regions.push_back({begin, end});
  }
  return regions;
}
#endif

// Reads memory that belongs to no object of the program (freed blocks,
// other threads' stacks): the sanitizers are told not to look.
__attribute__((no_sanitize("address", "thread"))) std::size_t countIn(
    const Region& region, const std::vector<unsigned char>& masked, std::size_t step, const unsigned char* skip,
    std::size_t skipSize) {
  const auto* p = reinterpret_cast<const volatile unsigned char*>(region.begin);
  const std::size_t length = region.end - region.begin;
  // Bytes covered by one match: 8 characters at step 2 take 16. The loop bound keeps the whole
  // span inside the region, and a region shorter than the span is not read at all.
  const std::size_t span = masked.size() * step;
  std::size_t found = 0;
  for (std::size_t i = 0; i + span <= length; ++i) {
    if ((p[i] ^ kMask) != masked[0]) continue;
    bool match = true;
    for (std::size_t k = 0; k < masked.size() && match; ++k) {
      match = (p[i + k * step] ^ kMask) == masked[k];
      // At step 2 the byte after each character must be zero, which is how ASCII looks in
      // little-endian UTF-16. At step 1 this loop does not run.
      for (std::size_t z = 1; z < step && match; ++z) match = p[i + k * step + z] == 0;
    }
    if (!match) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(region.begin + i);
    // Only the start of a match decides: one that begins before `skip` counts even if it runs into
    // the skipped buffer.
    if (skip != nullptr && at >= skip && at < skip + skipSize) continue;
    ++found;
  }
  return found;
}

}  // namespace

MarkerText::MarkerText(const char* text) {
  for (const char* c = text; *c != 0; ++c) masked_.push_back(static_cast<unsigned char>(*c) ^ kMask);
}

// Overwrites in place and does not grow the string, so `text` must already hold at least at +
// size() characters.
void MarkerText::writeTo(std::u16string& text, std::size_t at) const {
  for (std::size_t k = 0; k < masked_.size(); ++k) text[at + k] = static_cast<char16_t>(masked_[k] ^ kMask);
}

std::size_t MarkerText::copiesInMemory(const void* skip, std::size_t skipSize) const {
  std::size_t found = 0;
  for (const Region& region : writableRegions()) {
    // No place counts twice: after the first character, step 1 needs the second character, which
    // is not zero, and step 2 needs a zero.
    for (const std::size_t step : {std::size_t{1}, sizeof(char16_t)}) {
      found += countIn(region, masked_, step, static_cast<const unsigned char*>(skip), skipSize);
    }
  }
  return found;
}

void wipeString(std::u16string& text) {
  // Growing to the capacity brings characters left over from a longer, earlier value into range,
  // without a reallocation that would leave the old block behind. The volatile pointer keeps the
  // stores from being dropped as dead writes.
  text.resize(text.capacity());
  volatile char16_t* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace wexa_test
