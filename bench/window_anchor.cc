// The window benchmark's anchor: the least a GTK 3 + WebKitGTK program does to show one page
// and answer one call from it. One window, one web view, one page served from a URI scheme of
// its own, one script-message handler that answers with the same JSON text shape as the
// application. When the answer arrives the page shows the element the benchmark waits for
// (".block.empty"), as the application's page does after its first answered commands.
// Started by WebKitWebDriver with "--automation", as the application is.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>anchor</title></head>"
    "<body><div id=\"root\"></div><script>"
    "window.webkit.messageHandlers.anchor.postMessage(JSON.stringify({kind:'invoke',"
    "command:'profiles_list',args:{}})).then(function(reply){"
    "var answer=JSON.parse(String(reply));var d=document.createElement('div');"
    "d.className='block empty';d.textContent=JSON.stringify(answer.ok);"
    "document.getElementById('root').appendChild(d);performance.mark('first-answers-shown');});"
    "</script></body></html>";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kPage.data(), static_cast<gssize>(kPage.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kPage.size()), "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":[]}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

GtkWidget* view_for_automation(WebKitAutomationSession*, gpointer view) { return GTK_WIDGET(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(view_for_automation), view);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    automation = automation || std::strcmp(argv[i], "--automation") == 0;
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "anchor", serve_page, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::anchor", G_CALLBACK(on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "anchor",
                                                                         nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", automation, nullptr));
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 880, 620);  // the application's size
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "anchor://page/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
