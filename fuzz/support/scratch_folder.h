// A folder of its own for one fuzzing process, made under $TMPDIR (or /tmp)
// and removed with everything in it when the object is destroyed, which for
// the process-wide objects of the fuzz targets is at exit.
//
//   static ScratchFolder folder;   // first input
//   folder.useAsLocalAppData();    // XDG_DATA_HOME -> the folder
#ifndef WEXA_FUZZ_SUPPORT_SCRATCH_FOLDER_H_
#define WEXA_FUZZ_SUPPORT_SCRATCH_FOLDER_H_

#include <string>

namespace wexa_fuzz {

class ScratchFolder {
 public:
  // Aborts the process when no folder can be made: nothing could be fuzzed.
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // Points XDG_DATA_HOME of this process at the folder, so that the
  // engine's local application-data folder lies inside it.
  void useAsLocalAppData() const;

 private:
  std::string path_;
};

}  // namespace wexa_fuzz

#endif  // WEXA_FUZZ_SUPPORT_SCRATCH_FOLDER_H_
