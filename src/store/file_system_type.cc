// The kind of file system of the store's folder on Linux, from statfs's
// f_type.
#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "store/journal_mode.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

struct KnownType {
  uint64_t type;
  FileSystemKind kind;
  const char16_t* name;
};

// The f_type magic numbers (linux/magic.h and the file systems' own
// headers) of the file systems whose shared memory and locks the write-ahead
// log cannot rely on: network and cluster file systems, and FUSE, whose
// daemon may put the files anywhere, a remote machine included.
constexpr KnownType kUnsafeTypes[] = {
    {0x65735546, FileSystemKind::kFuse, u"fuse"},
    {0x6969, FileSystemKind::kNetwork, u"nfs"},
    {0x517B, FileSystemKind::kNetwork, u"smb"},
    {0xFF534D42, FileSystemKind::kNetwork, u"cifs"},
    {0xFE534D42, FileSystemKind::kNetwork, u"smb2"},
    {0x73757245, FileSystemKind::kNetwork, u"coda"},
    {0x5346414F, FileSystemKind::kNetwork, u"afs"},
    {0x6B414653, FileSystemKind::kNetwork, u"kafs"},
    {0x00C36400, FileSystemKind::kNetwork, u"ceph"},
    {0x564C, FileSystemKind::kNetwork, u"ncp"},
    {0x01021997, FileSystemKind::kNetwork, u"9p"},
    {0x0BD00BD0, FileSystemKind::kNetwork, u"lustre"},
    {0x01161970, FileSystemKind::kNetwork, u"gfs2"},
    {0x7461636F, FileSystemKind::kNetwork, u"ocfs2"},
    {0x786F4256, FileSystemKind::kNetwork, u"vboxsf"},
};

std::u16string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return vosk::toWide(text);
}

}  // namespace

FileSystemInfo classifyFileSystemType(uint64_t type) {
  for (const KnownType& known : kUnsafeTypes) {
    if (known.type == type) return {known.kind, known.name};
  }
  return {FileSystemKind::kLocal, hex(type)};
}

FileSystemInfo fileSystemOf(const std::u16string& folder) {
  if (const std::optional<uint64_t> forced = journal_internal::fileSystemTypeForTesting()) {
    return classifyFileSystemType(*forced);
  }
  std::string native;
  if (!vosk::toUtf8(folder, native) || native.empty()) return {FileSystemKind::kUnknown, u"not a usable path"};
  struct statfs st;
  if (::statfs(native.c_str(), &st) != 0) {
    return {FileSystemKind::kUnknown, vosk::toWide(std::error_code(errno, std::generic_category()).message())};
  }
  // f_type is a signed word on some targets: its low 32 bits are the magic.
  return classifyFileSystemType(static_cast<uint64_t>(st.f_type) & 0xFFFFFFFFu);
}

}  // namespace zendrel::NotificationEngine
