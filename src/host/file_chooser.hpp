#pragma once
// chooseModelFile: the desktop's own file chooser, for picking a model file
// to import. A page cannot learn a file's path by itself.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zentaro {

inline constexpr std::string_view kNoFileChooserText =
    "This window cannot open a file chooser; type the model file's full path instead.";

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Shows the chooser for a .gguf file and returns at once; `done` is called
  // once, on any thread, with the chosen full path, or none when the user
  // cancels. It may be dropped uncalled when the window closes first. Any
  // thread.
  virtual void choose_model_file(std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace zentaro
