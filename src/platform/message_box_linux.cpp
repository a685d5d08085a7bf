#include <cstdio>

#include "platform/message_box.h"

namespace tessarin::platform {
namespace {

class ConsoleMessageBox final : public MessageBox {
 public:
  void show_error(std::string_view caption, std::string_view text) override {
    std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(caption.size()), caption.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
  }
};

}  // namespace

std::unique_ptr<MessageBox> make_console_message_box() { return std::make_unique<ConsoleMessageBox>(); }

}  // namespace tessarin::platform
