#include "webserver/auth_service.h"

#include <atomic>
#include <future>
#include <thread>

#include "users/auth_service.h"

namespace webserver {

struct InternalAuthService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> done{false};  // the serving thread has ended
};

InternalAuthService::InternalAuthService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InternalAuthService::~InternalAuthService() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int InternalAuthService::Port() const {
  return impl_->port;
}

tu::Result<std::unique_ptr<InternalAuthService>> InternalAuthService::Start(int port,
                                                                            std::size_t threads) {
  auto impl = std::make_unique<Impl>();
  // Each serving thread of the web server keeps one connection to the
  // service alive, and httplib holds a thread per open connection: the
  // service gets a thread for each, or kept-alive connections would starve
  // the others until they time out.
  impl->server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  impl->server.set_keep_alive_max_count(1000);
  impl->server.set_tcp_nodelay(true);  // answers in two writes: no delayed-ACK wait
  // Either the listening port or the failure, whichever comes first.
  auto started = std::make_shared<std::promise<tu::Result<int>>>();
  auto result = started->get_future();
  auto once = std::make_shared<std::once_flag>();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, port, started, once] {
    auto served = users::AuthRouter(raw->server, "127.0.0.1", port, [&](int bound) {
      std::call_once(*once, [&] { started->set_value(bound); });
    });
    raw->done = true;
    std::call_once(*once, [&] {
      started->set_value(
          served ? tu::Result<int>(tu::Fail("error starting internal Auth Web Service, stopped"))
                 : tu::Result<int>(std::unexpected(served.error())));
    });
  });
  auto bound = result.get();
  if (!bound) {
    impl->thread.join();
    return std::unexpected(bound.error());
  }
  impl->port = *bound;
  // The destructor stops the server; a stop before the loop runs is lost by
  // httplib (and the join would then wait forever), so wait until the loop
  // runs or the thread has ended.
  while (!impl->server.is_running() && !impl->done) std::this_thread::yield();
  return std::unique_ptr<InternalAuthService>(new InternalAuthService(std::move(impl)));
}

}  // namespace webserver
