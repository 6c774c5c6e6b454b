/*
 * Makes a temporary folder that a given user can enter, and copies files into it. The constructor
 * resolves the candidate places, tests each with searchableBy and settles on the first where every
 * step succeeds, collecting the reasons of those that failed. path_ is set only on full success,
 * so an empty path_ is the single sign of failure that copyIn and the destructor go by.
 */
#include "support/reachable_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace wexa_test {
namespace {

// Absolute, with symbolic links resolved; empty when the path does not
// resolve or is relative.
std::string resolved(const char* path) {
  if (path == nullptr || path[0] != '/') return {};
  std::error_code ec;
  // canonical also fails for a path that does not exist. Resolving links first means that
  // searchableBy checks the folders really passed through.
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  return ec ? std::string() : canonical.string();
}

}  // namespace

// Checks from the root downwards, so `why` names the topmost obstacle: "/var/tmp" is tested as
// "/", "/var", "/var/tmp".
bool ReachableFolder::searchableBy(const std::string& folder, uid_t uid, gid_t gid, std::string& why) {
  std::filesystem::path walked("/");
  std::vector<std::filesystem::path> chain{walked};
  for (const auto& part : std::filesystem::path(folder).relative_path()) {
    walked /= part;
    chain.push_back(walked);
  }
  for (const auto& step : chain) {
    struct stat st {};
    if (::stat(step.c_str(), &st) != 0) {
      why = step.string() + ": " + std::strerror(errno);
      return false;
    }
    // Exactly one class of bits applies, as in the kernel's check: a folder with mode 0077 owned
    // by `uid` is refused, although group and others may search it.
    const mode_t bit = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
    if (!S_ISDIR(st.st_mode) || (st.st_mode & bit) == 0) {
      why = step.string() + " cannot be searched by uid " + std::to_string(uid);
      return false;
    }
  }
  return true;
}

ReachableFolder::ReachableFolder(uid_t uid, gid_t gid) {
  std::vector<std::string> places;
  const char* const candidates[] = {std::getenv("TMPDIR"), "/tmp", "/var/tmp"};
  for (const char* candidate : candidates) {
    std::string place = resolved(candidate);
    if (!place.empty()) places.push_back(std::move(place));
  }
  for (const std::string& place : places) {
    std::string why;
    if (!searchableBy(place, uid, gid, why)) {
      reason_ += (reason_.empty() ? "" : "; ") + why;
      continue;
    }
    std::string pattern = place + "/wexa-reach-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on `pattern` is the name of the real folder.
    if (::mkdtemp(pattern.data()) == nullptr) {
      reason_ += (reason_.empty() ? "" : "; ") + pattern + ": " + std::strerror(errno);
      continue;
    }
    const std::string home = pattern + "/home";
    // mkdtemp creates the folder with mode 0700, so without the chmod the user could not pass
    // through it to `home`. The calls stop at the first failure, and errno is read before
    // remove_all can change it.
    if (::chmod(pattern.c_str(), 0711) != 0 || ::mkdir(home.c_str(), 0700) != 0 ||
        ::chown(home.c_str(), uid, gid) != 0) {
      reason_ += (reason_.empty() ? "" : "; ") + pattern + ": " + std::strerror(errno);
      std::error_code ignored;
      std::filesystem::remove_all(pattern, ignored);
      continue;
    }
    path_ = pattern;
    userFolder_ = home;
    // Drops the reasons of places that failed earlier, so that reason() is empty whenever ok() is
    // true.
    reason_.clear();
    return;
  }
  // Reached with no reason when none of the candidates resolved and the loop above had nothing to
  // try.
  if (reason_.empty()) reason_ = "no temporary folder to try";
  reason_ = "no folder that uid " + std::to_string(uid) + " can reach: " + reason_;
}

ReachableFolder::~ReachableFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReachableFolder::copyIn(const std::string& source, std::string_view name) const {
  if (path_.empty()) {
    ADD_FAILURE() << "no reachable folder to copy " << source << " into";
    return {};
  }
  const std::string target = path_ + "/" + std::string(name);
  std::error_code ec;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
  // chmod sets the mode whatever the source's mode or the umask was. It is not called after a
  // failed copy, so errno is used only for its own failure.
  if (ec || ::chmod(target.c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot copy " << source << " to " << target << ": " << (ec ? ec.message() : std::strerror(errno));
    return {};
  }
  return target;
}

}  // namespace wexa_test
