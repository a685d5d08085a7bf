// The desktop program: start-up in its fixed order (crash handler, start-up
// log, administrator rights, stored libraries, logger, runtime, state,
// window), then the window's event loop until it is closed.
#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QUrl>
#include <QVariant>

#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_controller.h"
#include "app/core/app_runtime.h"
#include "app/core/crash_handler.h"
#include "app/core/launcher_node_control.h"
#include "app/core/program_files.h"
#include "app/core/settings.h"
#include "app/core/stored_libraries.h"
#include "async/clock.h"
#include "async/task_failure.h"
#include "base/log.h"
#include "platform/adapter_jobs.h"
#include "platform/process_memory.h"
#include "platform/process_rights.h"
#include "platform/user_dirs.h"
#include "test_hook.h"
#include "window.h"

namespace {

using namespace tessarin;
using namespace tessarin::app;

constexpr std::string_view kFatalCaption = "Quorvane 启动失败";

// What the elevated copy needs to find the user's display and settings; the
// user's data folder always goes explicitly, so the copy keeps the user's
// files and last account rather than root's.
std::vector<std::pair<std::string, std::string>> elevated_env() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : platform::elevated_env_names()) {
    if (name == "XDG_DATA_HOME") continue;
    if (const char* v = std::getenv(name.c_str()); v && *v) out.emplace_back(name, v);
  }
  if (auto data = platform::user_data_dir()) out.emplace_back("XDG_DATA_HOME", data->string());
  return out;
}

std::string_view elevation_text(platform::Elevation e) {
  switch (e) {
    case platform::Elevation::HandedOver: return "handed over";
    case platform::Elevation::Dismissed: return "dismissed";
    case platform::Elevation::NotAuthorized: return "not authorized";
    case platform::Elevation::Ended: return "ended before taking over";
    case platform::Elevation::Unavailable: return "unavailable";
  }
  return "?";
}

// The program's icon, drawn rather than stored.
QIcon program_icon() {
  QImage img(256, 256, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x3B, 0x82, 0xF6));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(8, 8, 240, 240, 48, 48);
  p.setPen(QPen(Qt::white, 22));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(124, 120), 64, 64);
  p.drawLine(QPointF(160, 160), QPointF(206, 206));
  return QIcon(QPixmap::fromImage(img));
}

// Qt would end the process on its own when it cannot reach a window system;
// that case is reported like any other window failure instead.
std::optional<std::string> missing_window_system() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display && *display) || (wayland && *wayland)) return std::nullopt;
  return "no window system (neither DISPLAY nor WAYLAND_DISPLAY is set)";
}

// SIGINT and SIGTERM end the event loop like closing the window, so the
// node is stopped and its adapter removed before the process ends.
int g_signal_fds[2] = {-1, -1};

void on_quit_signal(int) {
  const char c = 1;
  (void)!::write(g_signal_fds[0], &c, 1);
}

std::unique_ptr<QSocketNotifier> quit_on_signals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_fds) != 0) return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(g_signal_fds[1], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
  struct sigaction sa{};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return notifier;
}

int ui_failure(const ProgramFiles& files, platform::MessageBox& box, const std::string& error) {
  const std::string message = "界面运行失败: " + error;
  files.write_startup_log(message);
  files.append_error_record(message);
  box.show_error(kFatalCaption, files.fatal_error_text(message));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_malloc();
  // An elevated copy first takes back the user's environment it was handed.
  const auto takeover = platform::parse_takeover(std::vector<std::string>(argv + 1, argv + argc));
  if (takeover.from) {
    for (const auto& [name, value] : takeover.env) ::setenv(name.c_str(), value.c_str(), 1);
  }
  auto files = std::make_shared<const ProgramFiles>(ProgramFiles::from_system());
  auto box = std::make_shared<DialogMessageBox>();
  install_crash_handler(files, [box](std::string_view text) { box->show_error(kFatalCaption, text); });
  files->write_startup_log("enter main");
  files->write_startup_log("startup_init: enter");

  // A copy that was itself started elevated never starts another.
  if (!platform::has_admin_rights() && !takeover.from) {
    if (auto exe = platform::own_executable()) {
      const auto e = platform::run_elevated(*exe, takeover.rest, elevated_env());
      if (e == platform::Elevation::HandedOver) return 0;
      files->write_startup_log("startup_init: elevation " + std::string(elevation_text(e)));
    }
  }
  files->write_startup_log("startup_init: admin ok");

  // Libraries that cannot be set up are said in the window and the logs; the
  // program goes on (the adapter may still come up without them).
  std::optional<std::string> files_failure;
  auto lib_dir = files->library_dir();
  auto stored = lib_dir ? store_and_load(*lib_dir, embedded_libraries()) : Result<void>(std::unexpected(lib_dir.error()));
  if (stored) {
    files->write_startup_log("startup_init: dll ok");
  } else {
    files_failure = "程序文件准备失败: " + stored.error().text();
    files->write_startup_log("startup_init: dll failed: " + stored.error().text());
  }

  log::reload_from_env();
  files->write_startup_log("startup_init: logger ok");
  if (files_failure) log::get("Quorvane_B")->error("{}", *files_failure);

  auto runtime = std::make_unique<AppRuntime>();
  files->write_startup_log("runtime built");

  const auto relay = load_relay_settings(files->app_data_dir() / kRelaySettingsFile, process_env());
  AppState initial{default_peer_urls(relay), std::string(kVirtualIp), std::string(kTunName),
                   files_failure.value_or(std::string(kInitialStatus)), {}, false, false, files_failure.has_value()};
  auto clock = std::shared_ptr<async::Clock>(async::system_clock());
  auto node = std::make_shared<LauncherNodeControl>(runtime->blocking(), clock, [files] { return files->node_dir(); });
  auto mesh = std::make_shared<MeshManager>(node, std::shared_ptr<platform::AdapterJobs>(platform::make_adapter_jobs()),
                                            runtime->blocking(), clock, NodeExtras{relay.stun_servers},
                                            [] { return platform::has_admin_rights(); });

  if (auto missing = missing_window_system()) return ui_failure(*files, *box, *missing);
  // Qt sees the arguments without the hand-over ones.
  std::vector<std::string> qt_args = {argc > 0 ? argv[0] : "tessarin-desktop"};
  qt_args.insert(qt_args.end(), takeover.rest.begin(), takeover.rest.end());
  std::vector<char*> qt_argv;
  for (auto& a : qt_args) qt_argv.push_back(a.data());
  qt_argv.push_back(nullptr);
  int qt_argc = static_cast<int>(qt_args.size());
  QApplication qapp(qt_argc, qt_argv.data());
  QFont font;
  font.setFamilies({"Microsoft YaHei", "WenQuanYi Micro Hei", "Noto Sans CJK SC"});
  font.setPixelSize(13);
  QApplication::setFont(font);
  QApplication::setWindowIcon(program_icon());

  QQmlApplicationEngine engine;
  QQmlComponent component(&engine, QUrl("qrc:/quorvane/MainWindow.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  if (!window) return ui_failure(*files, *box, component.errorString().trimmed().toStdString());
  files->write_startup_log("ui created");
  window->setProperty("version", QString::fromUtf8(kVersionText.data(), kVersionText.size()));

  auto view = std::make_shared<QtWindowView>(window.get());
  const UiPost ui_post = make_ui_post(window.get());
  // A task that threw, in the program or its node: its crash record, and the
  // box on the window's thread; the window stays usable.
  async::set_task_failure_hook([files, ui_post](const std::string& task, std::exception_ptr error) {
    report_panic(*files, panic_message(error), "task " + task, [ui_post](std::string_view text) {
      ui_post([text = std::string(text)] { show_error_box_later(kFatalCaption, text); });
    });
  });
  auto controller = std::make_shared<AppController>(
      mesh, runtime->executor(), ui_post, std::move(initial),
      [files](const std::string& account) { files->save_last_user(account); },
      [files](const std::string& failure) { files->write_startup_log(failure); });
  controller->attach(view);
  window->setProperty("account", QString::fromStdString(files->read_last_user().value_or("")));
  WindowCallbacks callbacks(controller);
  window->setProperty("callbacks", QVariant::fromValue<QObject*>(&callbacks));
  controller->refresh();

  std::unique_ptr<TestHook> hook;
  if (const char* h = std::getenv(kTestHookEnv); h && std::string_view(h) == "stdio") {
    hook = std::make_unique<TestHook>(window.get(), controller);
  }

  auto quit_notifier = quit_on_signals();
  // Closing the window ends the program even while an error box is open.
  QObject::connect(
      window.get(), &QWindow::visibleChanged, &qapp,
      [](bool visible) {
        if (!visible) QCoreApplication::quit();
      },
      Qt::QueuedConnection);
  files->write_startup_log("enter ui run");
  window->show();
  // The window is up: the unelevated copy that started us may go.
  if (takeover.from) platform::announce_takeover(*takeover.from);
  qapp.exec();
  window->hide();

  // The node stops before the window and the runtime go; the hook's window
  // goes with them.
  async::set_task_failure_hook({});
  controller->shutdown();
  view.reset();
  controller.reset();
  mesh.reset();
  node.reset();
  runtime.reset();
  files->write_startup_log("exit ok");
  return 0;
}
