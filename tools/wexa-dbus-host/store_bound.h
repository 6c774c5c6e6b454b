// StoreBound: keeps the store's file below a size, dropping the oldest
// history first, as the engine's purge drops the oldest of a type. One
// program that posts without end cannot fill the disk that all share.
//
// The size is what the file's pages in use hold, read from the SQLite
// header (the page size, the page count and the free-page count), so that
// pages freed by a purge count as free. When it passes the bound, the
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
