#include "crop/output_files.h"

#include <set>

namespace tolvane {

void refuse_shared_files(std::span<WindowOutput* const> outputs, const FileIdentity* input) {
  std::set<OutputTarget> taken;
  TargetLookup lookup = make_target_lookup();
  for (WindowOutput* const output : outputs) {
    const char* const path = output->destination.path;
    OutputTarget target;
    if (path == nullptr || output->failure != nullptr || !output_target(path, lookup, target)) {
      continue;
    }
    if (target.exists && input != nullptr && target.identity == *input) {
      output->failure = "Input and output are the same file";
    } else if (!taken.insert(target).second &&
               !(target.exists && is_null_device(target.identity))) {
      output->failure = "Another output writes to the same file";
    }
  }
}

}  // namespace tolvane
