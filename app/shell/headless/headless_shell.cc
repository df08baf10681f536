/*
 * Runs the shell without a display, as JSON lines over two descriptors. A reader thread waits for
 * input, splits it into lines and queues each one as a job; the main thread takes the jobs in
 * order and turns each line into an invocation, a menu choice, a window event or an exit request.
 * Answers, events and changes of the window or tray leave as single lines under the output mutex,
 * so they may come from different threads. At the end a byte in the wake pipe gets the reader out
 * of its wait so that it can be joined.
 */
#include "app/shell/headless/headless_shell.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text_util.h"

namespace zorv_cli_lib::headless {

namespace {

using Json = base::ordered_json;

// Answers one invocation with its id, for example {"id":7,"ok":"a"}. It holds a plain reference,
// so the shell must outlive every reply.
class HeadlessReply final : public shell::OnceReply {
 public:
  HeadlessReply(HeadlessShell& shell, Json id) : m_shell(shell), m_id(std::move(id)) {}

 private:
  void answer(std::string_view key, Json value) override {
    Json line{{"id", m_id}, {key, std::move(value)}};
    m_shell.write_line(line);
  }
  HeadlessShell& m_shell;
  Json m_id;
};

// Reads a line that failed to parse as far as it goes, keeping the top-level "id" when one
// (a number or a text) comes before the fault, and the byte where reading stopped. Its default
// constructor cannot throw: the null json member is made without allocating, and the throw
// clang-tidy finds behind json's noexcept constructor is never reached for null.
class IdFinder final : public nlohmann::json_sax<Json> {  // NOLINT(bugprone-exception-escape)
 public:
  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(Json(value)); }
  bool string(string_t& value) override { return scalar(Json(value)); }
  bool binary(binary_t&) override { return scalar(Json(nullptr)); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Depth 1 is the inside of the outermost object or array, so an "id" in a nested object is
  // passed over.
  bool key(string_t& value) override {
    m_id_next = m_depth == 1 && value == "id";
    return true;
  }
  // For {"id":7,"invoke":} the id 7 is already kept when the fault is met at byte 18. Returning
  // false ends the reading.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    m_position = position;
    return false;
  }

  Json id() const { return m_id; }
  std::size_t position() const { return m_position; }

 private:
  // The flag holds for just the one value after the key. An id that is true or null is not taken,
  // and of two top-level ids the later one wins.
  bool scalar(Json value) {
    if (m_id_next && (value.is_number() || value.is_string())) m_id = std::move(value);
    m_id_next = false;
    return true;
  }
  bool open() {
    // An id that is itself an array or object is not taken: without this reset, the 5 in {"id":[5]
    // would count as the id.
    m_id_next = false;
    ++m_depth;
    // Deeper levels only matter for where reading stops.
    return m_depth <= base::kMaxJsonDepth;
  }
  bool close() {
    --m_depth;
    return true;
  }

  int m_depth = 0;
  bool m_id_next = false;
  Json m_id = nullptr;
  std::size_t m_position = 0;
};

}  // namespace

HeadlessShell::HeadlessShell(base::Runtime& runtime, std::vector<std::string> args, int in_fd,
                             int out_fd)
    : shell::ShellBase(runtime, std::move(args)), m_in_fd(in_fd), m_out_fd(out_fd) {
  // With no pipe both ends stay -1, and the reader then stops only when its input ends or fails.
  if (::pipe2(m_wake_pipe, O_CLOEXEC) != 0) m_wake_pipe[0] = m_wake_pipe[1] = -1;
}

// Wakes and joins the reader here too, in case after_event_loop has not run; if it has, the thread
// is no longer joinable. The pipe is closed last because the reader polls it until it ends.
HeadlessShell::~HeadlessShell() {
  if (m_wake_pipe[1] >= 0) (void)!::write(m_wake_pipe[1], "x", 1);
  if (m_reader.joinable()) m_reader.join();
  for (int fd : m_wake_pipe) {
    if (fd >= 0) ::close(fd);
  }
}

// Invalid UTF-8 is replaced instead of making dump throw, and line breaks inside texts are
// escaped, so one value is always one line. The lock spans the whole write, which keeps lines of
// different threads from mixing.
void HeadlessShell::write_line(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');
  std::lock_guard lock(m_out_mutex);
  // A failed write means nobody reads the output any more.
  (void)base::write_all(m_out_fd, text);
}

// The exit is looked at between jobs, so jobs still queued once it is decided do not run.
void HeadlessShell::run_event_loop() {
  m_reader = std::thread([this] { read_input(); });
  while (!exit_decided()) {
    std::function<void()> job;
    {
      std::unique_lock lock(m_queue_mutex);
      m_queue_ready.wait(lock, [&] { return !m_queue.empty(); });
      // The job is moved out and run after the lock is released, since it may itself call
      // run_on_main, which takes the same mutex.
      job = std::move(m_queue.front());
      m_queue.pop_front();
    }
    job();
  }
}

// The reader may still be waiting on an input that nobody closes; the byte ends that wait. After
// the join no further line can be queued.
void HeadlessShell::after_event_loop() {
  if (m_wake_pipe[1] >= 0) (void)!::write(m_wake_pipe[1], "x", 1);
  if (m_reader.joinable()) m_reader.join();
}

void HeadlessShell::read_input() {
  base::text::LineBuffer pending;
  char buffer[8192];
  while (true) {
    pollfd fds[2] = {{m_in_fd, POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
    int ready = ::poll(fds, m_wake_pipe[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the input, so a shutdown leaves unread input alone and asks for no second
    // exit.
    if (m_wake_pipe[0] >= 0 && (fds[1].revents & POLLIN) != 0) return;
    ssize_t n = ::read(m_in_fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of input; other errors are treated the same way and lead to the exit request
    // below.
    if (n <= 0) break;
    pending.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    // One read may bring several lines or part of one: "a\nb\nc" queues a and b, and c waits for
    // its line break or the end of input.
    while (auto line = pending.next_line()) {
      run_on_main([this, line = std::move(*line)] { handle_line(line); });
    }
  }
  // A last line without a line break still counts, and is queued ahead of the exit request.
  if (std::string rest = pending.take_rest(); !rest.empty()) {
    run_on_main([this, line = std::move(rest)] { handle_line(line); });
  }
  // End of input is an exit request.
  run_on_main([this] { request_exit(0); });
}

// Runs on the main thread. The kinds are tried in a fixed order and the first match wins, so a
// line with both "invoke" and "tray" is only an invocation. Blank lines get no answer.
void HeadlessShell::handle_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto parsed = base::parse_ordered_json(line);
  if (!parsed) {
    // The second pass serves only the error answer: it recovers the id, so that the sender can
    // match the answer to its line, and the place of the fault.
    IdFinder finder;
    (void)Json::sax_parse(line, &finder, nlohmann::detail::input_format_t::json, false);
    // A line the strict reader refuses past the parser (a NUL byte, an integer out of range)
    // has no parser position: it stops at the line's first byte.
    reject_line(finder.id(),
                fmt::format(kNotJsonText, std::max<std::size_t>(finder.position(), 1)));
    return;
  }
  if (!parsed->is_object()) {
    reject_line(nullptr, std::string(kNotObjectText));
    return;
  }
  const Json& message = *parsed;
  // The id goes back as it came, whatever its type; a line without one is answered with null.
  Json id = nullptr;
  if (auto found = message.find("id"); found != message.end()) id = *found;
  if (auto invoke = message.find("invoke"); invoke != message.end() && invoke->is_string()) {
    // Missing arguments become an empty object. The reply is shared, so the answer may be given
    // after this method has returned.
    shell::Invocation invocation{invoke->get<std::string>(),
                                 message.contains("args") ? message["args"] : Json::object(),
                                 std::make_shared<HeadlessReply>(*this, id)};
    deliver(invocation);
    return;
  }
  if (auto tray = message.find("tray"); tray != message.end() && tray->is_string()) {
    shell::MenuHandler handler;
    {
      std::lock_guard lock(m_ui_mutex);
      // Copied under the lock but called without it, because a handler may change the menu, and
      // those methods take m_ui_mutex themselves. Before the tray exists the handler is empty and
      // the choice is dropped.
      handler = m_on_menu;
    }
    if (handler) handler(*this, tray->get<std::string>());
    return;
  }
  if (auto window = message.find("window"); window != message.end() && *window == "close") {
    close_requested();
    return;
  }
  if (auto window = message.find("window"); window != message.end() && *window == "reopen") {
    shell::RunEvent event{shell::RunEvent::Kind::kReopen, main_window_visible()};
    if (hooks().on_run_event) hooks().on_run_event(*this, event);
    return;
  }
  // The value false is accepted and does nothing; a value that is not a boolean falls through to
  // the rejection.
  if (auto exit = message.find("exit_requested"); exit != message.end() && exit->is_boolean()) {
    if (*exit == true) request_exit(0);
    return;
  }
  reject_line(std::move(id), std::string(kUnknownKindText));
}

void HeadlessShell::reject_line(Json id, std::string text) {
  base::log::warn(kLogTarget, "answered an input line that cannot be read: {}", text);
  write_line(Json{{"id", std::move(id)}, {"err", std::move(text)}});
}

base::Result<void> HeadlessShell::emit(std::string_view event, const Json& payload) {
  write_line(Json{{"event", event}, {"payload", payload}});
  return {};
}

// Writes its line on each call, even if the window was shown already.
void HeadlessShell::show_main_window() {
  set_visible(true);
  write_line(Json{{"window", "shown"}});
}

void HeadlessShell::hide_main_window() {
  set_visible(false);
  write_line(Json{{"window", "hidden"}});
}

// The caller holds m_ui_mutex, and write_line takes m_out_mutex inside it. Code that needs both
// must keep this order, or two threads could block each other.
void HeadlessShell::print_menu_locked() {
  Json items = Json::array();
  for (const auto& item : m_menu) items.push_back(item.to_json());
  write_line(Json{{"menu", Json{{"items", std::move(items)}}}});
}

base::Result<void> HeadlessShell::create_tray(shell::TrayIconKind icon,
                                              std::vector<shell::MenuItem> items,
                                              shell::MenuHandler on_menu) {
  std::lock_guard lock(m_ui_mutex);
  // A second call fails before anything is changed, so the first menu and handler stay.
  if (m_tray_built) return base::fail(base::Error::other("the tray exists already"));
  m_tray_built = true;
  m_menu = std::move(items);
  m_on_menu = std::move(on_menu);
  write_line(Json{{"tray_icon", static_cast<int>(icon)}});
  print_menu_locked();
  return {};
}

base::Result<void> HeadlessShell::set_tray_icon(shell::TrayIconKind icon) {
  std::lock_guard lock(m_ui_mutex);
  if (!m_tray_built) return base::fail(base::Error::not_found("no tray"));
  write_line(Json{{"tray_icon", static_cast<int>(icon)}});
  return {};
}

base::Result<void> HeadlessShell::set_menu_item_text(std::string_view id, std::string_view text) {
  std::lock_guard lock(m_ui_mutex);
  for (auto& item : m_menu) {
    if (item.id == id) {
      // Setting the same text again succeeds without output; a real change prints the whole menu,
      // not just the item.
      if (item.text != text) {
        item.text = std::string(text);
        print_menu_locked();
      }
      return {};
    }
  }
  return base::fail(base::Error::not_found("no menu item " + std::string(id)));
}

base::Result<void> HeadlessShell::set_menu_item_enabled(std::string_view id, bool enabled) {
  std::lock_guard lock(m_ui_mutex);
  for (auto& item : m_menu) {
    if (item.id == id) {
      // As with the text, only a real change prints the menu.
      if (item.enabled != enabled) {
        item.enabled = enabled;
        print_menu_locked();
      }
      return {};
    }
  }
  return base::fail(base::Error::not_found("no menu item " + std::string(id)));
}

// Jobs run in the order they were queued; those queued before the loop starts wait for it.
void HeadlessShell::run_on_main(std::function<void()> job) {
  {
    std::lock_guard lock(m_queue_mutex);
    m_queue.push_back(std::move(job));
  }
  m_queue_ready.notify_one();
}

// The callback always comes as a later job, never from inside this call, so a caller may finish
// its own work first.
void HeadlessShell::pick_file(std::string_view, shell::FileDialogCallback done) {
  // No one to ask: the dialog counts as cancelled.
  run_on_main([done = std::move(done)] { done(std::nullopt); });
}

base::Result<std::string> HeadlessShell::read_clipboard_text() {
  std::lock_guard lock(m_ui_mutex);
  return m_clipboard;
}

// The text stays in this object and goes to no system clipboard; a later read returns it.
base::Result<void> HeadlessShell::write_clipboard_text(std::string_view text) {
  std::lock_guard lock(m_ui_mutex);
  m_clipboard = std::string(text);
  return {};
}

}  // namespace zorv_cli_lib::headless
