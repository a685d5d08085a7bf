// The window's thin Qt layer: the callbacks object that the QML window calls,
// the WindowView over the window's properties, posting closures to the
// window thread, and the fatal-error dialog.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>

#include <functional>
#include <memory>

#include "app/core/app_controller.h"
#include "platform/message_box.h"

namespace tessarin::app {

// The object behind the window's `callbacks` property.
class WindowCallbacks : public QObject {
  Q_OBJECT
 public:
  explicit WindowCallbacks(std::weak_ptr<AppController> controller) : controller_(std::move(controller)) {}

  Q_INVOKABLE void start_clicked();
  Q_INVOKABLE void stop_clicked();
  Q_INVOKABLE void tick();
  Q_INVOKABLE QString filter_password(const QString& text) const;

 private:
  std::weak_ptr<AppController> controller_;
};

class QtWindowView final : public WindowView {
 public:
  explicit QtWindowView(QQuickWindow* window) : window_(window) {}

  std::string account() const override;
  std::string password() const override;
  void set_button_text(const std::string& text) override;
  void set_running(bool running) override;
  void set_polling(bool polling) override;
  void show_status(const StatusDisplay& display) override;

 private:
  QPointer<QQuickWindow> window_;
};

// Runs closures on the thread of `context` (the window's); dropped once the
// context object is gone.
UiPost make_ui_post(QObject* context);

// Shows an error box without waiting for it to be closed (the window stays
// usable meanwhile), on the window's thread; its text is kept as the last
// box shown (the test hook reports it).
void show_error_box_later(std::string_view caption, std::string_view text);
const QString& last_error_box_text();

// A dialog while a QApplication runs and the caller is on its thread,
// standard error otherwise.
class DialogMessageBox final : public platform::MessageBox {
 public:
  void show_error(std::string_view caption, std::string_view text) override;
};

}  // namespace tessarin::app
