// StoreBound: keeps the store's file below a size, dropping the oldest
// history first, as the engine's purge drops the oldest of a type. One
// program that posts without end cannot fill the disk that all share.
//
// The size is what the file's pages in use hold, read from the SQLite
// header (the page size, the page count and the free-page count), so that
// pages freed by a purge count as free. While the engine has the store open
// in its write-ahead log, the newest commits are in the "-wal" file beside
// it and the header of the file is that of the last checkpoint: the page
// count and page 1 of the last commit in the log count instead. When it passes the bound, the
// notifications of the default application id are listed through the
// broker and the oldest deleted, as many as bring the store to four fifths
// of the bound, with a log line.
//
//   StoreBound bound(broker, StoreBound::defaultPath(), config.maxStoreBytes);
//   bound.check(now);   // from the bus loop; does its work at most every few seconds
//
// Bus thread only.
#ifndef WEXA_TOOLS_DBUS_HOST_STORE_BOUND_H_
#define WEXA_TOOLS_DBUS_HOST_STORE_BOUND_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "broker.h"

namespace wexa_dbus {

class StoreBound {
 public:
  static constexpr std::chrono::seconds kPeriod{2};

  StoreBound(Broker& broker, std::string path, uint64_t maxBytes, std::string uniqueName);

  // The store of the engine: $WEXA_DATA_DIR, else $XDG_DATA_HOME, else
  // ~/.local/share, then Zendrel/VOSK/DUVData.db.
  [[nodiscard]] static std::string defaultPath();
  // The bytes of the file's pages in use; nullopt when it cannot be read.
  [[nodiscard]] static std::optional<uint64_t> usedBytes(const std::string& path);

  // The database's page count at the last commit in the write-ahead log at
  // `walPath`, and its free-page count when page 1 is in the log; nullopt
  // when the log is missing, empty or of another page size.
  struct WalCommit {
    uint32_t pages = 0;
    std::optional<uint32_t> freePages;
  };
  [[nodiscard]] static std::optional<WalCommit> lastWalCommit(const std::string& walPath, uint32_t pageSize);

  void check(std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> nextDeadline() const;

 private:
  void dropChunk(std::shared_ptr<std::vector<std::string>> ids, std::size_t from);

  Broker& broker_;
  const std::string path_;
  const uint64_t maxBytes_;
  const std::string uniqueName_;
  std::chrono::steady_clock::time_point next_{};
  bool trimming_ = false;
};

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_STORE_BOUND_H_
