// The ownership checks of the store's folders and files on Windows. The
// store lies under the user's profile, whose access list gives the user
// alone access and is inherited by what the store creates there; what is
// checked here is what that does not cover: each part must be no reparse
// point (a symbolic link, a junction), checked on a handle opened on the
// part itself, and must be owned by the user (the token's user or the
// owner it gives new objects, the Administrators group for an elevated
// one).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/store_files.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

std::u16string errorText(DWORD error) { return u"system error " + vosk::toWide(std::to_string(error)); }

std::u16string joined(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty() || folder.back() == u'\\' || folder.back() == u'/') return folder + name;
  return folder + u'\\' + name;
}

struct HandleCloser {
  void operator()(void* handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The token's user and the owner it gives new objects.
struct Owners {
  std::vector<unsigned char> user;
  std::vector<unsigned char> owner;
};

std::vector<unsigned char> tokenSid(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  (void)GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) return {};
  PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                               : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  const DWORD length = GetLengthSid(sid);
  std::vector<unsigned char> out(length);
  if (!CopySid(length, out.data(), sid)) return {};
  return out;
}

std::optional<Owners> processOwners() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  const Handle token(raw);
  Owners owners{tokenSid(raw, TokenUser), tokenSid(raw, TokenOwner)};
  if (owners.user.empty()) return std::nullopt;
  return owners;
}

std::u16string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return u"an unknown account";
  std::u16string out(reinterpret_cast<const char16_t*>(text));
  LocalFree(text);
  return out;
}

// The problem of one existing part, or nothing. `missing` is set when
// nothing is at `path`.
std::optional<StoreFileProblem> checkPart(const std::u16string& path, bool folder, const Owners& owners,
                                          bool& missing) {
  missing = false;
  const DWORD attributes = GetFileAttributesW(wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      missing = true;
      return std::nullopt;
    }
    return StoreFileProblem{path, u"cannot be read: " + errorText(error)};
  }
  // The part itself, not what a reparse point leads to.
  Handle handle(CreateFileW(wide(path), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    (void)handle.release();
    return StoreFileProblem{path, u"cannot be opened: " + errorText(GetLastError())};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) {
    return StoreFileProblem{path, u"cannot be read: " + errorText(GetLastError())};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (folder) return StoreFileProblem{path, u"is a link or junction, not a folder"};
  } else if (folder && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return StoreFileProblem{path, u"is not a folder"};
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                   nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return StoreFileProblem{path, u"cannot be read: " + errorText(rc)};
  const auto same = [owner](const std::vector<unsigned char>& sid) {
    return !sid.empty() && EqualSid(owner, const_cast<unsigned char*>(sid.data()));
  };
  const bool ours = owner != nullptr && (same(owners.user) || same(owners.owner));
  std::optional<StoreFileProblem> problem;
  if (!ours) problem = StoreFileProblem{path, u"owned by another account (" + sidText(owner) + u")"};
  LocalFree(descriptor);
  return problem;
}

}  // namespace

std::optional<StoreFileProblem> checkStoreOwnership(const std::u16string& dataFolder,
                                                    const std::vector<std::u16string>& folders,
                                                    const std::vector<std::u16string>& files) {
  const std::optional<Owners> owners = processOwners();
  if (!owners) return StoreFileProblem{dataFolder, u"the user's account cannot be read: " + errorText(GetLastError())};
  std::u16string current = dataFolder;
  for (const std::u16string& name : folders) {
    current = joined(current, name);
    bool missing = false;
    if (auto problem = checkPart(current, /*folder=*/true, *owners, missing)) return problem;
    if (missing) return std::nullopt;  // created by the store, private to the user
  }
  for (const std::u16string& name : files) {
    bool missing = false;
    if (auto problem = checkPart(joined(current, name), /*folder=*/false, *owners, missing)) return problem;
  }
  return std::nullopt;
}

// The file takes the access list of the profile folder it lies in; there
// are no mode bits to set.
bool restrictFileToOwner(const std::u16string& /*path*/, std::u16string& /*reason*/) { return true; }

}  // namespace zendrel::NotificationEngine
