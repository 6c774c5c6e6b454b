// The kind of file system of the store's folder on Windows, from the type
// of the drive (or share) that holds it.
#include <windows.h>

#include <string>
#include <vector>

#include "store/journal_mode.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {

FileSystemInfo classifyFileSystemType(uint64_t type) {
  switch (type) {
    case DRIVE_FIXED:
      return {FileSystemKind::kLocal, u"fixed drive"};
    case DRIVE_REMOVABLE:
      return {FileSystemKind::kLocal, u"removable drive"};
    case DRIVE_RAMDISK:
      return {FileSystemKind::kLocal, u"RAM disk"};
    case DRIVE_REMOTE:
      return {FileSystemKind::kNetwork, u"remote drive"};
    default:
      return {FileSystemKind::kUnknown, u"drive type " + vosk::toWide(std::to_string(type))};
  }
}

FileSystemInfo fileSystemOf(const std::u16string& folder) {
  if (const std::optional<uint64_t> forced = journal_internal::fileSystemTypeForTesting()) {
    return classifyFileSystemType(*forced);
  }
  // The root of the volume that holds the folder: a drive letter, a mount
  // point or a share (\\server\share\, which is a remote drive).
  std::vector<wchar_t> root(folder.size() + MAX_PATH + 1);
  if (!GetVolumePathNameW(reinterpret_cast<const wchar_t*>(folder.c_str()), root.data(),
                          static_cast<DWORD>(root.size()))) {
    return {FileSystemKind::kUnknown, u"system error " + vosk::toWide(std::to_string(GetLastError()))};
  }
  return classifyFileSystemType(GetDriveTypeW(root.data()));
}

}  // namespace zendrel::NotificationEngine
