#include "app/core/app_controller.h"

#include <future>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/errors.h"

namespace tessarin::app {
namespace asio = boost::asio;

namespace {
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}
}  // namespace

AppController::AppController(std::shared_ptr<MeshManager> mesh, asio::any_io_executor runtime, UiPost post,
                             AppState initial, std::function<void(const std::string&)> save_last_user,
                             std::function<void(const std::string&)> record_failure)
    : mesh_(std::move(mesh)),
      post_(std::move(post)),
      save_last_user_(std::move(save_last_user)),
      record_failure_(std::move(record_failure)),
      state_(std::move(initial)),
      tasks_(std::move(runtime)) {}

void AppController::fail_next_start() {
  std::lock_guard lock(mu_);
  fail_next_start_ = true;
}

AppController::~AppController() { tasks_.stop(); }

void AppController::attach(std::weak_ptr<WindowView> window) { window_ = std::move(window); }

AppState AppController::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void AppController::refresh() {
  auto view = window_.lock();
  if (!view) return;
  std::lock_guard lock(mu_);
  refresh_locked(*view);
}

void AppController::refresh_locked(WindowView& view) {
  view.show_status(status_display(state_.running, state_.status_text, state_.link, state_.failed));
}

void AppController::on_start_clicked() {
  auto view = window_.lock();
  if (!view) return;
  {
    std::unique_lock lock(mu_);
    if (state_.running) {
      lock.unlock();
      stop_link(*view);
      return;
    }
    if (state_.starting) return;
  }
  const std::string account = trim(view->account());
  std::string password = trim(view->password());
  StartRequest req;
  bool made_to_throw = false;
  {
    std::lock_guard lock(mu_);
    if (account.empty() || password.empty()) {
      state_.status_text = kMissingInput;
      state_.failed = false;
      refresh_locked(*view);
      return;
    }
    req = {account, std::move(password), state_.peers, state_.virtual_ip, state_.tun_name};
    state_.starting = true;
    state_.failed = false;
    state_.status_text = kStartingStatus;
    made_to_throw = std::exchange(fail_next_start_, false);
  }
  view->set_button_text(std::string(kStartingButton));
  refresh();
  tasks_.spawn(start_task(weak_from_this(), mesh_, post_, std::move(req), made_to_throw), "start");
}

void AppController::on_stop_clicked() {
  if (auto view = window_.lock()) stop_link(*view);
}

void AppController::stop_link(WindowView& view) {
  {
    std::lock_guard lock(mu_);
    if (!state_.running) return;
    state_.running = false;
    state_.failed = false;
    state_.link = {};
    state_.status_text = kStoppedStatus;
  }
  // The window shows the stop at once; the node ends in the background.
  tasks_.spawn(stop_task(mesh_), "stop");
  view.set_running(false);
  view.set_button_text(std::string(kStartText));
  view.set_polling(false);
  std::lock_guard lock(mu_);
  refresh_locked(view);
}

void AppController::on_status_tick() {
  if (!window_.lock()) return;
  {
    std::lock_guard lock(mu_);
    if (!state_.running) return;
  }
  // Polls may overlap; each ends within its limit.
  tasks_.spawn(poll_task(weak_from_this(), mesh_, post_), "status poll");
}

asio::awaitable<void> AppController::start_task(std::weak_ptr<AppController> self, std::shared_ptr<MeshManager> mesh,
                                                UiPost post, StartRequest req, bool made_to_throw) {
  std::string account = req.account;
  auto hand_over = [&](std::optional<std::string> error) {
    post([self, account, error = std::move(error)]() mutable {
      if (auto c = self.lock()) c->apply_start_result(account, std::move(error));
    });
  };
  std::optional<std::string> error;
  try {
    if (made_to_throw) throw std::runtime_error("start task made to throw");
    error = co_await mesh->start(std::move(req));
  } catch (const std::exception& e) {
    // The window must not stay "starting": it offers the start again; the
    // task set hands the failure on to be recorded.
    if (async::is_cancellation(e)) throw;
    hand_over(std::string(kStartCrashedPrefix) + e.what());
    throw;
  }
  hand_over(std::move(error));
}

asio::awaitable<void> AppController::stop_task(std::shared_ptr<MeshManager> mesh) { co_await mesh->stop(); }

asio::awaitable<void> AppController::poll_task(std::weak_ptr<AppController> self, std::shared_ptr<MeshManager> mesh,
                                               UiPost post) {
  auto link = co_await mesh->poll();
  post([self, link] {
    if (auto c = self.lock()) c->apply_poll_result(link);
  });
}

void AppController::apply_start_result(const std::string& account, std::optional<std::string> error) {
  auto view = window_.lock();
  if (!view) return;
  std::lock_guard lock(mu_);
  state_.starting = false;
  if (error) {
    state_.status_text = std::move(*error);
    state_.failed = true;
    if (record_failure_) record_failure_(state_.status_text);
    view->set_button_text(std::string(kStartText));
  } else {
    state_.running = true;
    state_.status_text = kRunningStatus;
    view->set_polling(true);
    view->set_button_text(std::string(kStopText));
    view->set_running(true);
    if (!account.empty() && save_last_user_) save_last_user_(account);
  }
  refresh_locked(*view);
}

void AppController::apply_poll_result(LinkStatus link) {
  auto view = window_.lock();
  if (!view) return;
  std::lock_guard lock(mu_);
  if (record_failure_ && state_.running) {
    if (link.problem && link.problem != state_.link.problem) {
      record_failure_(link.problem_detail.empty() ? *link.problem : *link.problem + " (" + link.problem_detail + ")");
    }
    if (link.hint && link.hint != state_.link.hint) record_failure_(*link.hint);
  }
  state_.link = std::move(link);
  refresh_locked(*view);
}

void AppController::shutdown() {
  tasks_.stop();
  auto done = asio::co_spawn(tasks_.get_executor(), stop_task(mesh_), asio::use_future);
  done.wait();
}

}  // namespace tessarin::app
