// The application state behind the window and the handlers of the window's
// callbacks: the start and stop clicks, the status tick, and the results that
// tasks post back (start outcome, poll result). The window is reached only
// through WindowView, so the whole state machine runs without a display.
//
// Threading: every member runs on the window thread. Tasks run on the
// program's runtime (owned by the controller's task set) and post closures
// back through UiPost; a closure finds the controller and the window gone
// and does nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/core/mesh_manager.h"
#include "app/core/status_display.h"
#include "async/task_set.h"

namespace tessarin::app {

// The window as the application logic sees it.
class WindowView {
 public:
  virtual ~WindowView() = default;
  virtual std::string account() const = 0;
  virtual std::string password() const = 0;
  virtual void set_button_text(const std::string& text) = 0;
  virtual void set_running(bool running) = 0;
  virtual void set_polling(bool polling) = 0;
  virtual void show_status(const StatusDisplay& display) = 0;
};

// Queues a closure to run on the window thread; drops it when the window
// thread's loop is gone.
using UiPost = std::function<void(std::function<void()>)>;

struct AppState {
  std::vector<std::string> peers;
  std::string virtual_ip;
  std::string tun_name;
  std::string status_text;
  LinkStatus link;
  bool running = false;
  bool starting = false;
  // `status_text` says why a start failed.
  bool failed = false;
};

inline constexpr std::string_view kStartText = "启  动";
inline constexpr std::string_view kStopText = "停  止";
inline constexpr std::string_view kStartingButton = "启动中 ...";
inline constexpr std::string_view kStartingStatus = "启动中 — 正在创建虚拟网卡, 请稍候 ...";
inline constexpr std::string_view kRunningStatus = "运行中 — 诊断软件直接连接车的真实 IP 即可";
inline constexpr std::string_view kStoppedStatus = "已停止";
inline constexpr std::string_view kMissingInput = "请先填写账号和密码";
inline constexpr std::string_view kStartCrashedPrefix = "启动任务出错 (已写入 crash.log, 可重新启动): ";

class AppController : public std::enable_shared_from_this<AppController> {
 public:
  // `record_failure` gets each failure the window shows, once when it first
  // shows, with what the node said (the start-up log keeps them).
  AppController(std::shared_ptr<MeshManager> mesh, boost::asio::any_io_executor runtime, UiPost post,
                AppState initial, std::function<void(const std::string&)> save_last_user,
                std::function<void(const std::string&)> record_failure = {});
  ~AppController();

  void attach(std::weak_ptr<WindowView> window);
  void on_start_clicked();
  void on_stop_clicked();
  void on_status_tick();
  // Redraws the status elements from the state.
  void refresh();
  // Ends the tasks and stops a running node; blocks the caller until done.
  void shutdown();
  // Makes the next start task throw before it starts anything (tests and
  // the demo prove the program survives it).
  void fail_next_start();

  AppState state() const;

 private:
  void stop_link(WindowView& view);
  void apply_start_result(const std::string& account, std::optional<std::string> error);
  void apply_poll_result(LinkStatus link);
  void refresh_locked(WindowView& view);

  static boost::asio::awaitable<void> start_task(std::weak_ptr<AppController> self, std::shared_ptr<MeshManager> mesh,
                                                 UiPost post, StartRequest req, bool made_to_throw);
  static boost::asio::awaitable<void> stop_task(std::shared_ptr<MeshManager> mesh);
  static boost::asio::awaitable<void> poll_task(std::weak_ptr<AppController> self, std::shared_ptr<MeshManager> mesh,
                                                UiPost post);

  std::shared_ptr<MeshManager> mesh_;
  UiPost post_;
  std::function<void(const std::string&)> save_last_user_;
  std::function<void(const std::string&)> record_failure_;
  std::weak_ptr<WindowView> window_;
  mutable std::mutex mu_;
  AppState state_;  // guarded by mu_
  bool fail_next_start_ = false;  // guarded by mu_
  async::TaskSet tasks_;
};

}  // namespace tessarin::app
