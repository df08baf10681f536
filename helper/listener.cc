/*
 * Turns XPC requests into calls on the `Supervisor` and its results into reply dictionaries.
 * `serve` sets the peer requirement before it resumes the listener, then parks its own thread for
 * good while the handlers do the work. Each message goes through `handle_message`, and the end of
 * a connection releases the lease it took. A reply carries "ok" and either the result fields or a
 * code and a message.
 */
#include "helper/listener.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/utf8.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos {

using platform::xpc::Dictionary;
using platform::xpc::ServerConnection;

namespace {

// The object's address serves as the lease key. "lease" and the end handler get the same number as
// long as they see the same connection object.
std::uintptr_t identity_of(const std::shared_ptr<ServerConnection>& connection) {
  return reinterpret_cast<std::uintptr_t>(connection.get());
}

Dictionary refusal(std::string_view code, std::string_view message) {
  Dictionary reply;
  reply.set_bool("ok", false);
  reply.set_string("code", std::string(code));
  reply.set_string("message", std::string(message));
  return reply;
}

Dictionary ok() {
  Dictionary reply;
  reply.set_bool("ok", true);
  return reply;
}

}  // namespace

void handle_message(const std::shared_ptr<Supervisor>& supervisor,
                    const std::shared_ptr<ServerConnection>& connection, const Dictionary& request,
                    const ServeOptions& options) {
  // Has to be matched by `request_ended` on every way out, including the early return of
  // "restart"; otherwise the request would stay counted as in flight.
  supervisor->request_began();
  supervisor->touch_request();
  // The user id comes from the connection's peer data, not from a field that the request could
  // fill in.
  const uid_t uid = connection->peer().uid;
  const std::string method = request.get_string("method").value_or("");
  Dictionary reply;

  if (method == "stop") {
    supervisor->request_stop();
    supervisor->stop_child("external");
    reply = ok();
  } else if (method == "lease") {
    supervisor->take_lease(identity_of(connection));
    reply = ok();
  } else if (method == "start") {
    // Missing data becomes an empty text and invalid UTF-8 is replaced, so `start` gets text in
    // every case and decides itself whether to refuse it.
    const std::string config = base::lossy_utf8(request.get_data("config").value_or(""));
    auto started = supervisor->start(config, uid);
    if (!started) {
      reply = refusal(started.error().code, started.error().message);
    } else {
      reply = ok();
      reply.set_int64("pid", started->running.pid);
      reply.set_string("clash_addr", started->running.clash_addr);
      reply.set_string("clash_secret", started->running.clash_secret);
      reply.set_string("since", started->running.since);
      reply.set_bool("dns_applied", started->dns.applied);
      if (started->dns.reason) reply.set_string("dns_reason", *started->dns.reason);
      if (auto via = supervisor->dns_via()) reply.set_string("dns_via", *via);
    }
  } else if (method == "status") {
    auto running = supervisor->status();
    // Refuses only when all three hold: a core runs, the lease is marked lost and no lease is held
    // now. A client that took a new lease gets a normal answer even if the mark is still set.
    if (running && supervisor->lease_lost() && supervisor->lease_count() == 0) {
      reply =
          refusal(protocol::kPreconditionFailed, "presence 租约已断开，隧道将在宽限期结束后停止");
    } else {
      reply = ok();
      reply.set_bool("running", running.has_value());
      if (!options.helper_build.empty()) reply.set_string("helper_build", options.helper_build);
      auto identity = zorv_tun::identity::try_identity();
      reply.set_string("helper_version", std::string(identity->helper_version));
      if (!running) {
        // Without a core, the pid is 0 and the address, secret and DNS fields are left out.
        reply.set_int64("pid", 0);
      } else {
        reply.set_int64("pid", running->pid);
        reply.set_string("clash_addr", running->clash_addr);
        reply.set_string("clash_secret", running->clash_secret);
        reply.set_string("since", running->since);
        if (const DnsTakeover takeover = supervisor->dns_takeover(); takeover.dns) {
          reply.set_bool("dns_applied", takeover.dns->applied);
          if (takeover.dns->reason) reply.set_string("dns_reason", *takeover.dns->reason);
          if (takeover.via) reply.set_string("dns_via", *takeover.via);
        }
      }
    }
  } else if (method == "restart") {
    // Tries the lock without waiting, so a start in progress leads to a refusal at once. Once
    // taken, the lock is held until this branch returns, which keeps a new start out while the
    // helper goes down.
    std::unique_lock lock(supervisor->start_lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
      reply = refusal(protocol::kPreconditionFailed, "正在启动连接，稍后再重启后台组件");
    } else {
      supervisor->stop_child("restart");
      // The application's next request comes right after this reply; it must reach the next
      // helper, not this one on its way out.
      if (options.gate) options.gate->close();
      (void)connection->send(ok());
      // Leaves the reply time to go out before the process ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      supervisor->note("restart：回复后以 75 退出，等待 launchd 拉起新映像");
      clear_start_record(supervisor->support_dir());
      options.exit(75);
      // Reached when the exit function returns, as a recording one in a test does; the reply was
      // already sent, so the common send below must be skipped.
      supervisor->request_ended();
      return;
    }
  } else if (method == "flush_dns") {
    auto flushed = supervisor->dns().flush_system_dns_within(std::nullopt);
    reply = flushed ? ok() : refusal(protocol::kInternal, flushed.error());
  } else if (method == "restore_dns") {
    auto peer = supervisor->dns().legacy_peer_from_config(supervisor->config_path());
    auto restored = supervisor->dns().restore_or_clear(
        peer, [supervisor](std::string_view line) { supervisor->note(line); });
    // Runs whether or not the restore succeeded. Its failure is only noted, so the reply depends
    // on the restore alone.
    if (auto fixed = supervisor->dns().ensure_no_dangling_loopback_within(std::nullopt); !fixed) {
      supervisor->note(fmt::format("[warn] 回环兜底改写失败：{}", fixed.error()));
    }
    reply = restored ? ok() : refusal(protocol::kInternal, restored.error());
  } else {
    reply = refusal(protocol::kBadRequest, fmt::format("未知方法：{}", method));
  }
  (void)connection->send(reply);
  supervisor->request_ended();
}

void serve(const std::shared_ptr<Supervisor>& supervisor, const ServeOptions& options) {
  auto identity = zorv_tun::identity::try_identity();
  auto listener = platform::xpc::Listener::create(identity->mach_service_name);
  if (!listener) {
    log_line("无法创建监听（Mach service 未注册？）");
    options.exit(3);
  }
  const std::string requirement = requirement_for(identity->app_bundle_id);
  // A zero byte would cut the requirement short wherever it is read as a C string.
  if (requirement.find('\0') != std::string::npos) {
    log_line("requirement 含空字节");
    options.exit(4);
  }
  if (auto set = (*listener)->set_peer_requirement(requirement); !set) {
    log_line(fmt::format("设置对端签名要求失败：{}", set.error()));
    options.exit(4);
  }
  platform::xpc::ServerHandlers handlers;
  handlers.on_message = [supervisor, options](const std::shared_ptr<ServerConnection>& connection,
                                              const Dictionary& request) {
    handle_message(supervisor, connection, request, options);
  };
  handlers.on_end = [supervisor, options](const std::shared_ptr<ServerConnection>& connection) {
    // Read before the lease is released, so the check is tied to the start count as it stood then
    // and a later start can be told apart.
    const std::uint64_t counter = supervisor->start_count();
    if (supervisor->release_lease(identity_of(connection))) {
      spawn_lease_loss_check(supervisor, counter, options.exit);
    }
  };
  handlers.on_refused = [](std::string_view reason) {
    log_line(fmt::format("拒绝连接：{}", reason));
  };
  handlers.on_thread_failure = [exit = options.exit] { stop_for_thread_failure(exit); };
  (*listener)->resume(std::move(handlers));
  if (options.gate) {
    // The raw pointer stays valid because this function never returns and so never destroys
    // `listener`.
    options.gate->arm([raw = listener->get()] { raw->stop_accepting(); });
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace zorv_tun::helper::macos
