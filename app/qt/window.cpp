#include "window.h"

#include <QApplication>
#include <QColor>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QVariant>

namespace tessarin::app {
namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

void set_pair(QQuickWindow* w, const char* text_prop, const char* color_prop, const TextColor& tc) {
  w->setProperty(text_prop, q(tc.text));
  w->setProperty(color_prop, QColor::fromRgb(static_cast<QRgb>(0xFF000000u | tc.color)));
}

}  // namespace

void WindowCallbacks::start_clicked() {
  if (auto c = controller_.lock()) c->on_start_clicked();
}
void WindowCallbacks::stop_clicked() {
  if (auto c = controller_.lock()) c->on_stop_clicked();
}
void WindowCallbacks::tick() {
  if (auto c = controller_.lock()) c->on_status_tick();
}
QString WindowCallbacks::filter_password(const QString& text) const {
  return QString::fromStdString(filter_printable_ascii(text.toStdString()));
}

std::string QtWindowView::account() const {
  return window_ ? window_->property("account").toString().toStdString() : std::string();
}
std::string QtWindowView::password() const {
  return window_ ? window_->property("password").toString().toStdString() : std::string();
}
void QtWindowView::set_button_text(const std::string& text) {
  if (window_) window_->setProperty("button_text", q(text));
}
void QtWindowView::set_running(bool running) {
  if (window_) window_->setProperty("running", running);
}
void QtWindowView::set_polling(bool polling) {
  if (window_) window_->setProperty("polling", polling);
}
void QtWindowView::show_status(const StatusDisplay& d) {
  if (!window_) return;
  set_pair(window_, "state_text", "state_color", d.state);
  set_pair(window_, "link_text", "link_color", d.link);
  set_pair(window_, "latency_text", "latency_color", d.latency);
  set_pair(window_, "run_badge_text", "run_badge_color", d.run_badge);
  set_pair(window_, "link_badge_text", "link_badge_color", d.link_badge);
}

UiPost make_ui_post(QObject* context) {
  QPointer<QObject> target(context);
  return [target](std::function<void()> fn) {
    QObject* t = target.data();
    if (!t) return;
    QMetaObject::invokeMethod(t, std::move(fn), Qt::QueuedConnection);
  };
}

namespace {
QString g_last_box;  // touched only on the window's thread
}  // namespace

void show_error_box_later(std::string_view caption, std::string_view text) {
  g_last_box = q(text);
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    platform::make_console_message_box()->show_error(caption, text);
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Critical, q(caption), g_last_box);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

const QString& last_error_box_text() { return g_last_box; }

void DialogMessageBox::show_error(std::string_view caption, std::string_view text) {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) &&
      QThread::currentThread() == QCoreApplication::instance()->thread()) {
    QMessageBox::critical(nullptr, q(caption), q(text));
    return;
  }
  platform::make_console_message_box()->show_error(caption, text);
}

}  // namespace tessarin::app
