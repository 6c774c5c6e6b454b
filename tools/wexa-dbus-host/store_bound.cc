#include "store_bound.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sdbus-c++/Error.h>
#include <vector>

#include "log_sink.h"

namespace wexa_dbus {
namespace {

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

StoreBound::StoreBound(Broker& broker, std::string path, uint64_t maxBytes, std::string uniqueName)
    : broker_(broker), path_(std::move(path)), maxBytes_(maxBytes), uniqueName_(std::move(uniqueName)) {}

std::string StoreBound::defaultPath() {
  std::string folder;
  if (const char* d = std::getenv("WEXA_DATA_DIR"); d != nullptr && d[0] == '/') {
    folder = d;
  } else if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    folder = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    folder = std::string(h) + "/.local/share";
  } else {
    return {};
  }
  return folder + "/Zendrel/VOSK/DUVData.db";
}

std::optional<uint64_t> StoreBound::usedBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  unsigned char header[100];
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || std::string(reinterpret_cast<char*>(header), 15) != "SQLite format 3") {
    return std::nullopt;
  }
  const uint32_t pageSize = header[16] == 0 && header[17] == 1 ? 65536u : (uint32_t{header[16]} << 8) | header[17];
  uint32_t pages = bigEndian32(header + 28);
  uint32_t freePages = bigEndian32(header + 36);
  if (const std::optional<WalCommit> last = lastWalCommit(path + "-wal", pageSize)) {
    pages = last->pages;
    if (last->freePages) freePages = *last->freePages;
  }
  return uint64_t{pageSize} * (pages > freePages ? pages - freePages : 0);
}

std::optional<StoreBound::WalCommit> StoreBound::lastWalCommit(const std::string& walPath, uint32_t pageSize) {
  constexpr std::size_t kWalHeader = 32;
  constexpr std::size_t kFrameHeader = 24;
  const int fd = ::open(walPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  unsigned char wal[kWalHeader];
  std::optional<WalCommit> last;
  const uint32_t magic = ::pread(fd, wal, sizeof wal, 0) == static_cast<ssize_t>(sizeof wal) ? bigEndian32(wal) : 0;
  if ((magic == 0x377f0682 || magic == 0x377f0683) && bigEndian32(wal + 8) == pageSize) {
    // The frames of the log's current round carry its salts; the first
    // frame without them ends it. A frame with a size is a commit, and the
    // last copy of page 1 before it holds the free-page count as of then.
    std::optional<off_t> pageOne;
    std::optional<off_t> committedPageOne;
    for (off_t at = kWalHeader;; at += static_cast<off_t>(kFrameHeader + pageSize)) {
      unsigned char frame[kFrameHeader];
      if (::pread(fd, frame, sizeof frame, at) != static_cast<ssize_t>(sizeof frame)) break;
      if (std::memcmp(frame + 8, wal + 16, 8) != 0) break;
      if (bigEndian32(frame) == 1) pageOne = at + static_cast<off_t>(kFrameHeader);
      if (const uint32_t size = bigEndian32(frame + 4); size != 0) {
        last = WalCommit{size, std::nullopt};
        committedPageOne = pageOne;
      }
    }
    unsigned char count[4];
    if (last && committedPageOne && ::pread(fd, count, sizeof count, *committedPageOne + 36) == 4) {
      last->freePages = bigEndian32(count);
    }
  }
  ::close(fd);
  return last;
}

std::optional<std::chrono::steady_clock::time_point> StoreBound::nextDeadline() const {
  if (maxBytes_ == 0 || path_.empty()) return std::nullopt;
  return next_;
}

void StoreBound::check(std::chrono::steady_clock::time_point now) {
  if (maxBytes_ == 0 || path_.empty() || trimming_ || now < next_) return;
  next_ = now + kPeriod;
  const std::optional<uint64_t> used = usedBytes(path_);
  if (!used || *used <= maxBytes_) return;
  trimming_ = true;
  const uint64_t usedBytesNow = *used;
  HistoryFilter all;
  broker_.list(
      Asker{uniqueName_, Scope::kAll, 0, "bound"}, all,
      [this, usedBytesNow](NotificationList found) {
        // As many of the oldest as bring the store to four fifths of its
        // bound, the notifications taken as of one size.
        const double keep = 0.8 * static_cast<double>(maxBytes_) / static_cast<double>(usedBytesNow);
        const std::size_t drop =
            std::min(found.size(), found.size() - static_cast<std::size_t>(static_cast<double>(found.size()) * keep));
        LogSink::instance().write(30, "dbus-host", "StoreBound",
                                  "the store holds %d KiB, over its bound of %d KiB: dropping the %d oldest notifications",
                                  static_cast<int>(usedBytesNow / 1024), static_cast<int>(maxBytes_ / 1024),
                                  static_cast<int>(drop));
        auto ids = std::make_shared<std::vector<std::string>>();
        // The oldest first (the list is newest first), so that what is left
        // at any moment is the newest part of the history.
        for (std::size_t i = found.size(); i > found.size() - drop; --i) ids->push_back(found[i - 1]["notification-id"]);
        dropChunk(ids, 0);
      },
      [this](const sdbus::Error& e) {
        trimming_ = false;
        LogSink::instance().write(40, "dbus-host", "StoreBound", "the store over its bound could not be read: %s",
                                  e.getMessage().c_str());
      });
}

void StoreBound::dropChunk(std::shared_ptr<std::vector<std::string>> ids, std::size_t from) {
  if (from >= ids->size()) {
    trimming_ = false;
    return;
  }
  const std::size_t to = std::min(ids->size(), from + kMaxIds);
  const std::vector<std::string> chunk(ids->begin() + static_cast<std::ptrdiff_t>(from),
                                       ids->begin() + static_cast<std::ptrdiff_t>(to));
  broker_.deleteByIds(
      Asker{uniqueName_, Scope::kAll, 0, "bound"}, chunk, [this, ids, to] { dropChunk(ids, to); },
      [this](const sdbus::Error& e) {
        trimming_ = false;
        LogSink::instance().write(40, "dbus-host", "StoreBound", "the oldest notifications could not be dropped: %s",
                                  e.getMessage().c_str());
      });
}

}  // namespace wexa_dbus
