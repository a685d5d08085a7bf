// The one error message a program shows before it ends. Implementations: the
// console one here (standard error), and a dialog where a window system is
// available (the desktop program's own).
#pragma once

#include <memory>
#include <string_view>

namespace tessarin::platform {

class MessageBox {
 public:
  virtual ~MessageBox() = default;
  // Returns once the user has seen it (closed the dialog).
  virtual void show_error(std::string_view caption, std::string_view text) = 0;
};

std::unique_ptr<MessageBox> make_console_message_box();

}  // namespace tessarin::platform
