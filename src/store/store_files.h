// The ownership of the store's folders and files: what the local store
// checks before it opens, creates, writes or deletes anything of its own.
//
// The store lives in <data folder>/Zendrel/VOSK and holds another user's
// notifications once they are stored, so every folder of it and every file
// in it must belong to the effective user and be writable by no other
// account: a folder or a file that another account made or may write is one
// that account can read, replace or fill with rows of its choosing. Each
// part is opened without following a link and checked on the opened
// descriptor, so what is checked is what is there, not what a name led to
// a moment before. Stateless; any thread.
//
//   const std::optional<StoreFileProblem> problem =
//       checkStoreOwnership(dataFolder, {u"Zendrel", u"VOSK"},
//                           {u"DUVData.db", u"DUVData.db-journal", u"DUVData.db-wal", u"DUVData.db-shm"});
//   if (problem) return refuse(problem->path, problem->reason);
#ifndef WEXA_STORE_STORE_FILES_H_
#define WEXA_STORE_STORE_FILES_H_

#include <optional>
#include <string>
#include <vector>

namespace zendrel::NotificationEngine {

// Why one path of the store may not be used: the path, and a short reason
// in words ("owned by another account (uid 65534)").
struct StoreFileProblem {
  std::u16string path;
  std::u16string reason;
};

// Checks `dataFolder`/`folders`[0]/`folders`[1]/... and the `files` in the
// last of those folders, from the top down:
//  - `dataFolder` itself is the user's data folder (links in it are
//    followed: a linked home folder is common) and is not checked;
//  - each of `folders` that exists must be a folder, owned by the effective
//    user and writable by no one else (no group or other write bit);
//  - each of `files` that exists must be owned by the effective user and
//    writable by no one else; a regular file that others may read loses
//    its group and other bits on its descriptor, and a chmod that fails is
//    a problem. A link in a file's place must be the user's own
//    (the store deletes such links and never follows them).
// A missing part, and everything below it, passes: the store creates it
// private to the user. Nothing is created, written or deleted except the
// mode of a file the user owns. nullopt when everything passes.
[[nodiscard]] std::optional<StoreFileProblem> checkStoreOwnership(const std::u16string& dataFolder,
                                                                  const std::vector<std::u16string>& folders,
                                                                  const std::vector<std::u16string>& files);

// Gives the regular file at `path` the mode 0600 when it has another one,
// through a descriptor opened without following a link. A missing file or a
// link passes untouched. False, with the reason filled, when the file
// cannot be opened or its mode cannot be set.
[[nodiscard]] bool restrictFileToOwner(const std::u16string& path, std::u16string& reason);

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_STORE_FILES_H_
