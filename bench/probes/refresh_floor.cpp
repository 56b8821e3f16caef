// The floor for the window's idle processor time: the bare window of bare_webview.cpp whose tiny
// page does, every 6 s while it is visible, what an idle Desktop view cannot do without: two
// command round trips through a script message handler with a reply ("claude_found", then
// "list_profiles", answered after reading every /proc/N/cmdline as the running scan does), and a
// redraw only when the list came back different. Prints "loaded" once its page has loaded.
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "report_loaded.h"

namespace {

void read_every_cmdline() {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  char path[64];
  char buffer[4096];
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    g_snprintf(path, sizeof path, "/proc/%s/cmdline", entry->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  }
  closedir(proc);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  g_autofree char* command = jsc_value_to_string(message);
  const char* answer = R"({"ok":true,"value":true})";
  if (std::string_view(command) == "list_profiles") {
    read_every_cmdline();
    answer = R"({"ok":true,"value":[{"name":"Work","running":false},{"name":"Personal","running":false},)"
             R"({"name":"Research","running":false}]})";
  }
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

constexpr const char* k_page = R"(<!doctype html><title>refresh floor</title><h1>Profiles</h1><ul id="list"></ul>
<script>
const call = (command) => window.webkit.messageHandlers.cmd.postMessage(command).then(JSON.parse);
let shown = '';
async function tick() {
  if (document.hidden) return;
  await call('claude_found');
  const reply = await call('list_profiles');
  const text = JSON.stringify(reply.value);
  if (text === shown) return;
  shown = text;
  document.getElementById('list').innerHTML = reply.value.map((p) => '<li>' + p.name + '</li>').join('');
}
tick();
setInterval(tick, 6000);
</script>)";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::cmd", G_CALLBACK(on_call), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "cmd", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 720);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  probe::report_loaded(WEBKIT_WEB_VIEW(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), k_page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
