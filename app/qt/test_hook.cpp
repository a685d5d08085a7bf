#include "test_hook.h"

#include "window.h"

#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QQuickItem>

#include <cstdio>

namespace tessarin::app {

TestHook::TestHook(QQuickWindow* window, std::weak_ptr<AppController> controller)
    : window_(window), controller_(std::move(controller)), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, [this] { on_readable(); });
}

void TestHook::on_readable() {
  char buf[4096];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) {
    notifier_.setEnabled(false);
    return;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
    const std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    const std::string answer = run(line) + "\n";
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
  }
}

std::string TestHook::run(const std::string& line) {
  if (!window_) return "error no window";
  QQuickWindow* w = window_;
  auto starts = [&](const char* prefix) { return line.rfind(prefix, 0) == 0; };
  if (starts("set account ") || starts("set password ")) {
    const bool account = starts("set account ");
    const auto value = QString::fromStdString(line.substr(account ? 12 : 13));
    w->setProperty(account ? "account" : "password", value);
    return "ok";
  }
  if (line == "click") {
    QMetaObject::invokeMethod(w, "click_action");
    return "ok";
  }
  if (line == "fail start") {
    auto c = controller_.lock();
    if (!c) return "error no controller";
    c->fail_next_start();
    return "ok";
  }
  if (line == "enter") {
    QMetaObject::invokeMethod(w, "start_clicked");
    return "ok";
  }
  if (line == "state") {
    QJsonObject o;
    for (const char* p : {"account", "version", "button_text", "run_badge_text", "link_badge_text", "state_text",
                          "link_text", "latency_text", "title"}) {
      o[p] = w->property(p).toString();
    }
    for (const char* p : {"run_badge_color", "link_badge_color", "state_color", "link_color", "latency_color"}) {
      o[p] = w->property(p).value<QColor>().name().toUpper();
    }
    o["running"] = w->property("running").toBool();
    o["exposed"] = w->isExposed();
    o["polling"] = w->property("polling").toBool();
    o["error_box"] = last_error_box_text();
    o["password_length"] = static_cast<int>(w->property("password").toString().size());
    // What the field shows, which must follow the property.
    if (auto* field = w->findChild<QObject*>("password_field")) {
      o["password_field_length"] = static_cast<int>(field->property("text").toString().size());
    }
    // Where the form is, and how many lines the status texts take: a text
    // that wraps must not move the form.
    if (auto* field = w->findChild<QQuickItem*>("account_field")) {
      o["form_y"] = field->mapToScene(QPointF(0, 0)).y();
    }
    for (const char* name : {"state_text", "link_text"}) {
      if (auto* text = w->findChild<QObject*>(name)) o[QString(name) + "_lines"] = text->property("lineCount").toInt();
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
  }
  if (starts("screenshot ")) {
    const QImage image = w->grabWindow();
    if (image.isNull() || !image.save(QString::fromStdString(line.substr(11)), "PNG")) return "error screenshot";
    return "ok";
  }
  if (line == "close") {
    w->close();
    return "ok";
  }
  return "error unknown command";
}

}  // namespace tessarin::app
