// A way for tests and the demo to drive the window without pointing and
// clicking: with TESSARIN_APP_TEST_HOOK=stdio the program reads one command a
// line from standard input and answers each on standard output with one
// line. Commands:
//   set account|password TEXT   write the field (as typing would; the
//                               password passes the filter)
//   click                       the action button
//   enter                       Enter in an input field
//   state                       the window's properties as one JSON object
//                               (the password only as its length, in the
//                               property and in the field), the text of
//                               the last error box shown, whether the
//                               window is exposed, where the form is and
//                               the status texts' line counts
//   fail start                  the next start task throws
//   screenshot PATH             the window as a PNG
//   close                       close the window
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QSocketNotifier>

#include <memory>
#include <string>

#include "app/core/app_controller.h"

namespace tessarin::app {

inline constexpr const char* kTestHookEnv = "TESSARIN_APP_TEST_HOOK";

class TestHook : public QObject {
  Q_OBJECT
 public:
  TestHook(QQuickWindow* window, std::weak_ptr<AppController> controller);

 private:
  void on_readable();
  std::string run(const std::string& line);

  QPointer<QQuickWindow> window_;
  std::weak_ptr<AppController> controller_;
  QSocketNotifier notifier_;
  std::string buffer_;
};

}  // namespace tessarin::app
