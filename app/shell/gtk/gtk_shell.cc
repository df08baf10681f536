#include "app/shell/gtk/gtk_shell.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/tray_folder.h"
#include "app/shell/gtk/tray_icons.h"
#include "app/shell/window_shell.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/shared_library.h"

namespace zorv_cli_lib::gtk_shell {

namespace {

using Json = base::ordered_json;
constexpr std::string_view kLogTarget = "zorv_cli_lib::gtk";
constexpr std::string_view kHandlerName = "zorv";

std::string icon_name(shell::TrayIconKind kind) {
  return fmt::format("{}-{}", kTrayId, static_cast<int>(kind));
}

// The indicator library's entry points. It is loaded once the session bus is reached, rather
// than when the program starts: it and the menu libraries it brings along are then neither
// mapped nor relocated before the window's first picture, nor at all where no bus is.
struct IndicatorApi {
  decltype(&::app_indicator_new_with_path) new_with_path = nullptr;
  decltype(&::app_indicator_set_menu) set_menu = nullptr;
  decltype(&::app_indicator_set_status) set_status = nullptr;
  decltype(&::app_indicator_set_icon_full) set_icon_full = nullptr;
};

constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";

// The loaded library, once per process; or why it could not be loaded.
const base::Result<const IndicatorApi*>& load_indicator() {
  return base::load_once<IndicatorApi>(
      kIndicatorLibrary, [](base::SharedLibrary& library, IndicatorApi& api) {
        library.bind(api.new_with_path, "app_indicator_new_with_path");
        library.bind(api.set_menu, "app_indicator_set_menu");
        library.bind(api.set_status, "app_indicator_set_status");
        library.bind(api.set_icon_full, "app_indicator_set_icon_full");
        return library.complete();
      });
}

bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  return text.starts_with(std::string(kPageOrigin) + "/");
}

}  // namespace

// Everything GTK: created and used on the main thread only.
struct GtkParts {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  AppIndicator* indicator = nullptr;
  // The icon the tray shows, kept until the indicator exists to show it.
  shell::TrayIconKind tray_icon = shell::TrayIconKind::kBase;
  // Cancels the wait for the session bus when the shell goes first.
  GCancellable* bus_wait = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  shell::MenuHandler on_menu;
  std::optional<TrayFolder> icon_folder;
  bool automation = false;
};

namespace {

// One invocation's answer back to the page; the reply may come from any thread and is
// handed to the main thread, where WebKit is called.
class PageReply final : public shell::OnceReply {
 public:
  // The answer is made in the JavaScript context of the message itself: a context of our
  // own would take a JavaScript machine up and down for every answer.
  PageReply(GtkShell& shell, WebKitScriptMessageReply* reply, JSCContext* context)
      : m_shell(shell),
        m_reply(webkit_script_message_reply_ref(reply)),
        m_context(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageReply() override {
    WebKitScriptMessageReply* reply = std::exchange(m_reply, nullptr);
    JSCContext* context = m_context;
    m_shell.run_on_main([context] { g_object_unref(context); });
    if (reply == nullptr) return;
    m_shell.run_on_main([reply] {
      // Never answered: the page's promise is rejected rather than left hanging.
      webkit_script_message_reply_return_error_message(reply, "no answer");
      webkit_script_message_reply_unref(reply);
    });
  }

 private:
  void answer(std::string_view key, Json value) override {
    WebKitScriptMessageReply* reply = std::exchange(m_reply, nullptr);
    std::string text =
        Json{{key, std::move(value)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCContext* context = JSC_CONTEXT(g_object_ref(m_context));
    m_shell.run_on_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_object_unref(context);
      webkit_script_message_reply_unref(reply);
    });
  }

  GtkShell& m_shell;
  // Taken by the one answer; the destructor rejects the page's promise when it is left.
  WebKitScriptMessageReply* m_reply;
  JSCContext* m_context;
};

void fail_page_request(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_page_request(WebKitURISchemeRequest* request, Asset asset) {
  auto* body = new std::string(std::move(asset.body));
  const auto length = static_cast<gint64>(body->size());
  // The body is owned by the bytes, and they by the stream, from here.
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  // Headers given here replace the response's own, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, asset.mime.c_str(), nullptr);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              content_security_policy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The page document on its way: it is served once every one of its first commands has
// answered, whichever thread the last answer comes from.
class PageDelivery final : public std::enable_shared_from_this<PageDelivery> {
 public:
  PageDelivery(GtkShell& shell, WebKitURISchemeRequest* request, Asset page)
      : m_shell(shell),
        m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        m_page(std::move(page)) {}
  PageDelivery(const PageDelivery&) = delete;
  PageDelivery& operator=(const PageDelivery&) = delete;
  ~PageDelivery() {
    WebKitURISchemeRequest* request = m_request;
    m_shell.run_on_main([request] { g_object_unref(request); });
  }

  void add(std::string_view command, Json answer) {
    {
      std::lock_guard lock(m_mutex);
      m_answers[std::string(command)] = std::move(answer);
      if (m_answers.size() < kFirstCommands.size()) return;
    }
    m_shell.run_on_main([self = shared_from_this()] {
      self->m_page.body = page_with_first_answers(std::move(self->m_page.body), self->m_answers);
      finish_page_request(self->m_request, std::move(self->m_page));
    });
  }

 private:
  GtkShell& m_shell;
  WebKitURISchemeRequest* m_request;
  Asset m_page;
  std::mutex m_mutex;
  Json m_answers = Json::object();
};

// One first command's answer, for the page document rather than for a message of the page.
class FirstAnswerReply final : public shell::OnceReply {
 public:
  FirstAnswerReply(std::shared_ptr<PageDelivery> delivery, std::string_view command)
      : m_delivery(std::move(delivery)), m_command(command) {}
  FirstAnswerReply(const FirstAnswerReply&) = delete;
  FirstAnswerReply& operator=(const FirstAnswerReply&) = delete;
  // Never answered: the page gets the same rejection as a message left without an answer, and
  // is not kept waiting for it.
  ~FirstAnswerReply() override { reject(Json("no answer")); }

 private:
  void answer(std::string_view key, Json value) override {
    m_delivery->add(m_command, Json{{key, std::move(value)}});
  }

  std::shared_ptr<PageDelivery> m_delivery;
  std::string_view m_command;
};

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto asset = is_page_uri(uri) ? load_asset(path != nullptr ? path : "/")
                                : base::Result<Asset>(base::fail(
                                      base::Error::not_found("only the embedded page is served")));
  if (!asset) {
    fail_page_request(request, asset.error().message);
    return;
  }
  static_cast<GtkShell*>(data)->serve_page(request, std::move(*asset));
}

// Only the embedded page may be shown: every other navigation, and every new window, is
// refused, so no other page ever reaches the command bridge.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      is_page_uri(webkit_uri_request_get_uri(request))) {
    webkit_policy_decision_use(decision);
  } else {
    base::log::warn(kLogTarget, "refused a navigation away from the embedded page");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  shell->on_page_message(text != nullptr ? text : "", reply, jsc_value_get_context(value));
  g_free(text);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShell*>(data)->on_close_requested();
  return TRUE;
}

GtkWidget* web_view_for_automation(WebKitAutomationSession*, gpointer data) {
  return GTK_WIDGET(static_cast<GtkParts*>(data)->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zorv-cli");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(web_view_for_automation), data);
}

// The images go to a private folder for the indicator, which loads icons by name. They are
// made again at each start, so they are written without syncing.
base::Result<TrayFolder> make_tray_folder() {
  auto folder = TRY(TrayFolder::create(g_get_tmp_dir()));
  for (auto kind : {shell::TrayIconKind::kBase, shell::TrayIconKind::kConnected,
                    shell::TrayIconKind::kFailed}) {
    const auto path = folder.path() / (icon_name(kind) + ".png");
    auto png = TRY(tray_icon_png(kind));
    auto file = TRY(base::open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    TRY_VOID(base::write_all(file.get(), png, path));
  }
  return folder;
}

// Whether the user has a session bus: named in the environment, or at its standard place.
bool session_bus_named() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

// The session bus reached, or not: the indicator is made, or the tray stays without an icon.
void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // The shell is gone: `data` is not to be touched.
    g_error_free(error);
    return;
  }
  auto& p = *static_cast<GtkParts*>(data);
  g_clear_object(&p.bus_wait);
  if (bus == nullptr) {
    // The bus named could not be reached: there is nowhere to show the icon, and the
    // menu's state is kept for nobody.
    base::log::warn(kLogTarget, "no session bus: the tray icon is not shown ({})",
                    error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return;
  }
  g_object_unref(bus);
  const auto& indicator = load_indicator();
  if (!indicator) {
    base::log::warn(kLogTarget, "the tray icon is not shown: {}", indicator.error().message);
    return;
  }
  const IndicatorApi& api = **indicator;
  p.indicator =
      api.new_with_path(std::string(kTrayId).c_str(), icon_name(p.tray_icon).c_str(),
                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, p.icon_folder->path().c_str());
  api.set_menu(p.indicator, GTK_MENU(p.menu));
  api.set_status(p.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace

GtkShell::GtkShell(base::Runtime& runtime, std::vector<std::string> args)
    : shell::ShellBase(runtime, std::move(args)), m_parts(std::make_unique<GtkParts>()) {
  for (const auto& arg : this->args()) {
    m_parts->automation = m_parts->automation || arg == kAutomationArg;
  }
}

GtkShell::~GtkShell() {
  if (m_parts->bus_wait != nullptr) {
    g_cancellable_cancel(m_parts->bus_wait);
    g_object_unref(m_parts->bus_wait);
  }
}

base::Result<void> GtkShell::build_main_window() {
  GtkParts& p = *m_parts;
  // The page keeps nothing: no disk cache, cookies or storage outlive the process.
  p.context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(p.context, std::string(kScheme).c_str(), serve_page_file,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(p.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  if (p.automation) {
    webkit_web_context_set_automation_allowed(p.context, TRUE);
    g_signal_connect(p.context, "automation-started", G_CALLBACK(on_automation_started), &p);
  }

  p.content = webkit_user_content_manager_new();
  g_signal_connect(p.content, "script-message-with-reply-received::zorv",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      p.content, std::string(kHandlerName).c_str(), nullptr);

  p.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", p.context, "user-content-manager",
                   p.content, "is-controlled-by-automation", p.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(p.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page draws a few panels and lists, which drawing without GL shows the same; the web
  // process then loads no GL renderer (where there is no GPU driver, a software one with its
  // compiler and threads) and keeps about 70 MiB less. A WebDriver session keeps the default:
  // its screenshots come from the GL drawing alone.
  if (!p.automation) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  g_signal_connect(p.view, "decide-policy", G_CALLBACK(decide_policy), this);

  p.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(p.window), std::string(shell::kMainWindowTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(p.window), shell::kMainWindowWidth,
                              shell::kMainWindowHeight);
  GdkGeometry hints{};
  hints.min_width = shell::kMainWindowMinWidth;
  hints.min_height = shell::kMainWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(p.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(p.window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(p.window), TRUE);
  gtk_window_set_position(GTK_WINDOW(p.window), GTK_WIN_POS_NONE);
  gtk_container_add(GTK_CONTAINER(p.window), GTK_WIDGET(p.view));
  gtk_widget_show(GTK_WIDGET(p.view));
  g_signal_connect(p.window, "delete-event", G_CALLBACK(on_delete), this);

  webkit_web_view_load_uri(p.view,
                           fmt::format("{}/{}", kPageOrigin, shell::kMainWindowPage).c_str());
  return {};
}

base::Result<void> GtkShell::open_display() {
  m_main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::fail(base::Error::other(std::string(kNoDisplayText)));
  }
  return {};
}

void GtkShell::run_event_loop() { gtk_main(); }

void GtkShell::quit_event_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkShell::release_main_window() {
  // Answers still queued for the page are dropped with the window.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  m_parts->view = nullptr;
  gtk_widget_destroy(std::exchange(m_parts->window, nullptr));
}

void GtkShell::serve_page(WebKitURISchemeRequest* request, Asset page) {
  auto delivery = std::make_shared<PageDelivery>(*this, request, std::move(page));
  for (const std::string_view command : kFirstCommands) {
    shell::Invocation invocation{std::string(command), Json::object(),
                                 std::make_shared<FirstAnswerReply>(delivery, command)};
    deliver(invocation);
  }
}

void GtkShell::on_page_message(const std::string& message, WebKitScriptMessageReply* reply,
                               JSCContext* context) {
  auto page_reply = std::make_shared<PageReply>(*this, reply, context);
  if (!is_page_uri(webkit_web_view_get_uri(m_parts->view))) {
    page_reply->reject(Json("the command bridge serves only the embedded page"));
    return;
  }
  auto parsed = base::parse_ordered_json(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("kind")) {
    page_reply->reject(Json("unreadable message"));
    return;
  }
  const Json& request = *parsed;
  // The page is a peer: a member of the wrong type is an unknown message, never a throw.
  const std::string kind = request["kind"].is_string() ? request["kind"].get<std::string>() : "";
  if (kind == "invoke" && request.contains("command") && request["command"].is_string()) {
    shell::Invocation invocation{request["command"].get<std::string>(),
                                 request.contains("args") ? request["args"] : Json::object(),
                                 page_reply};
    deliver(invocation);
  } else if (kind == "open_file") {
    pick_file("", [page_reply](std::optional<std::filesystem::path> chosen) {
      page_reply->resolve(chosen ? Json(chosen->string()) : Json(nullptr));
    });
  } else if (kind == "clipboard_write" && request.contains("text") && request["text"].is_string()) {
    if (auto written = write_clipboard_text(request["text"].get<std::string>()); written) {
      page_reply->resolve(nullptr);
    } else {
      page_reply->reject(Json(written.error().message));
    }
  } else {
    page_reply->reject(Json("unknown message kind"));
  }
}

base::Result<void> GtkShell::emit(std::string_view event, const Json& payload) {
  std::string script =
      fmt::format("window.__zorvEvent&&window.__zorvEvent({},{})", Json(std::string(event)).dump(),
                  payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  run_on_main([this, script = std::move(script)] {
    if (m_parts->view == nullptr) return;
    webkit_web_view_evaluate_javascript(m_parts->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  return {};
}

void GtkShell::show_main_window() {
  set_visible(true);
  run_on_main([this] {
    if (m_parts->window == nullptr) return;
    gtk_widget_show(m_parts->window);
    gtk_window_deiconify(GTK_WINDOW(m_parts->window));
    gtk_window_present(GTK_WINDOW(m_parts->window));
  });
}

void GtkShell::hide_main_window() {
  set_visible(false);
  run_on_main([this] {
    if (m_parts->window != nullptr) gtk_widget_hide(m_parts->window);
  });
}

base::Result<void> GtkShell::create_tray(shell::TrayIconKind icon,
                                         std::vector<shell::MenuItem> items,
                                         shell::MenuHandler on_menu) {
  if (!on_main_thread())
    return base::fail(base::Error::other("the tray is built on the main thread"));
  GtkParts& p = *m_parts;
  if (p.menu != nullptr) return base::fail(base::Error::other("the tray exists already"));
  p.icon_folder.emplace(TRY(make_tray_folder()));
  p.on_menu = std::move(on_menu);
  p.menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    auto* id = g_strdup(item.id.c_str());
    g_object_set_data_full(G_OBJECT(widget), "zorv-id", id, g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                       auto* shell = static_cast<GtkShell*>(data);
                       auto* item_id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(menu_item), "zorv-id"));
                       if (shell->m_parts->on_menu && item_id != nullptr) {
                         shell->m_parts->on_menu(*shell, item_id);
                       }
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(p.menu), widget);
    gtk_widget_show(widget);
    p.items.emplace(item.id, widget);
  }
  // The indicator lives on the user's session bus, and a tray host shows it only there.
  // Without one GLib would start a bus of its own (forking this process for dbus-launch, in
  // whichever thread asks), which no tray host watches: the icon is then not shown.
  if (!session_bus_named()) {
    base::log::warn(kLogTarget, "no session bus: the tray icon is not shown");
    return {};
  }
  p.tray_icon = icon;
  p.bus_wait = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, p.bus_wait, on_session_bus, &p);
  return {};
}

base::Result<void> GtkShell::set_tray_icon(shell::TrayIconKind icon) {
  run_on_main([this, icon] {
    m_parts->tray_icon = icon;
    // An indicator exists only once its library is loaded.
    if (m_parts->indicator != nullptr) {
      (*load_indicator())->set_icon_full(m_parts->indicator, icon_name(icon).c_str(), "");
    }
  });
  return {};
}

base::Result<void> GtkShell::set_menu_item_text(std::string_view id, std::string_view text) {
  run_on_main([this, id = std::string(id), text = std::string(text)] {
    auto it = m_parts->items.find(id);
    if (it != m_parts->items.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  });
  return {};
}

base::Result<void> GtkShell::set_menu_item_enabled(std::string_view id, bool enabled) {
  run_on_main([this, id = std::string(id), enabled] {
    auto it = m_parts->items.find(id);
    if (it != m_parts->items.end()) gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
  });
  return {};
}

void GtkShell::run_on_main(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::pick_file(std::string_view title, shell::FileDialogCallback done) {
  run_on_main([this, title = std::string(title), done = std::move(done)] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(m_parts->window), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, std::string(kFileFilterName).c_str());
    gtk_file_filter_add_pattern(filter, "*.json");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    std::optional<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      if (name != nullptr) chosen = std::filesystem::path(name);
      g_free(name);
    }
    g_object_unref(chooser);
    done(std::move(chosen));
  });
}

base::Result<std::string> GtkShell::read_clipboard_text() {
  auto read = [] {
    char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string value = text != nullptr ? text : "";
    g_free(text);
    return value;
  };
  if (on_main_thread()) return read();
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  run_on_main([promise, read] { promise->set_value(read()); });
  return future.get();
}

base::Result<void> GtkShell::write_clipboard_text(std::string_view text) {
  run_on_main([text = std::string(text)] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  });
  return {};
}

}  // namespace zorv_cli_lib::gtk_shell

namespace zorv_cli_lib::shell {

std::unique_ptr<Shell> make_window_shell(base::Runtime& runtime, std::vector<std::string> args) {
  return std::make_unique<gtk_shell::GtkShell>(runtime, std::move(args));
}

}  // namespace zorv_cli_lib::shell

// Sanitizer builds only: the desktop libraries keep caches for the life of the process
// (fonts, the session bus, the JavaScript engine's tables) that they never free at exit.
// Those are not leaks of this program, so the leak check skips memory allocated inside them.
// Defined here, in a file the program always links, so that the leak check finds it.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libayatana-appindicator3.so\n"
         "leak:libdbusmenu-glib.so\n";
}
#endif
