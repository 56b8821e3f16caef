// The command bridge between the page and the application: the script the page gets, its calls to
// the dispatcher and to its window, answered on the GUI thread, and the events sent to the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "app/gtk_shell_bridge.h"  // k_bridge_script, from gtk_shell_bridge.js
#include "app/gtk_shell_state.h"

namespace app {

using namespace shell_detail;

namespace {

// Hands an event to the bridge script, which passes it to the page's listeners.
constexpr const char* k_deliver_body =
    "const deliver = window.__lumivara_deliver;"
    "if (typeof deliver === 'function') deliver(event, payload);";

// The body is pasted in unescaped, so it must already be JSON text: a body of 3 with ok set gives
// {"ok":true,"value":3}, and an empty one would make the whole answer unparsable. The page gets
// this as a string, not an object.
void send_reply(WebKitScriptMessageReply* reply, JSCValue* message, const Reply& outcome) {
  std::string text = outcome.ok ? "{\"ok\":true,\"value\":" + outcome.body + "}"
                                : "{\"ok\":false,\"error\":" + outcome.body + "}";
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

Reply refusal(std::string_view text) { return Reply{false, engine::json::compact(engine::json::Json(std::string(text)))}; }

// Reads {cmd, args, bytes} as the bridge script sends it.
engine::Result<std::pair<std::string, Arguments>> read_call(JSCValue* message) {
  if (!jsc_value_is_object(message)) return engine::fail("invalid call");
  // A property that is absent comes back as an undefined value, not as a null pointer, so the type
  // tests below cover missing fields as well. Each of the three is a reference of ours, hence the
  // single way out after this point.
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
  engine::Result<std::pair<std::string, Arguments>> out = engine::fail("invalid call");
  if (jsc_value_is_string(cmd)) {
    g_autofree char* name = jsc_value_to_string(cmd);
    // A true bytes wins over args, which is then not looked at; otherwise args should be JSON
    // text, and a call without a string there gets an empty object.
    if (jsc_value_to_boolean(bytes)) {
      out = std::pair{std::string(name), Arguments::raw_bytes()};
    } else if (jsc_value_is_string(args)) {
      g_autofree char* text = jsc_value_to_string(args);
      auto parsed = Arguments::from_json(text);
      if (parsed) out = std::pair{std::string(name), std::move(*parsed)};
      else out = engine::fail(parsed.error());
    } else {
      out = std::pair{std::string(name), Arguments::from_value(engine::json::Json::object())};
    }
  }
  g_object_unref(cmd);
  g_object_unref(args);
  g_object_unref(bytes);
  return out;
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& state = *static_cast<State*>(data);
  // Checked at each call, because the handler stays connected whatever the view goes on to load;
  // the address is the view's current one.
  if (!state.view || !is_own_page(webkit_web_view_get_uri(state.view))) {
    send_reply(reply, message, refusal("Only the application's own page can call its commands."));
    return TRUE;
  }
  auto call = read_call(message);
  if (!call) {
    send_reply(reply, message, refusal(call.error()));
    return TRUE;
  }
  // The answer may come from any thread; the page hears it on the GUI thread.
  webkit_script_message_reply_ref(reply);
  // Both are borrowed for the length of this signal, while the answer may come later and needs the
  // message for its JavaScript context. The work handed to hop gives the two references back, so
  // respond must run exactly once for each call.
  g_object_ref(message);
  Responder respond = [self = state.self.lock(), reply, message](Reply outcome) {
    self->hop([reply, message, outcome = std::move(outcome)] {
      send_reply(reply, message, outcome);
      webkit_script_message_reply_unref(reply);
      g_object_unref(message);
    });
  };
  auto& [name, args] = *call;
  // With no handler set, or one that returns false, the refusal below is the answer, so a handler
  // may return false only if it has not used respond.
  bool handled = state.handlers.command && state.handlers.command(name, args, respond);
  if (!handled) respond(refusal(not_found_text(name)));
  return TRUE;
}

gboolean on_window_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& state = *static_cast<State*>(data);
  g_autofree char* op = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  if (state.window && state.view && is_own_page(webkit_web_view_get_uri(state.view)) && op &&
      std::string_view(op) == "toggle-maximize") {
    GtkWindow* window = GTK_WINDOW(state.window);
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  }
  // Unknown operations and calls from another page get the same null, so the page's promise
  // settles in each case.
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

}  // namespace

// The signal handlers keep a bare pointer to state, so it must outlive the returned manager, whose
// reference goes to the caller.
WebKitUserContentManager* shell_detail::make_bridge(State& state) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* const allow[] = {"lumivara://localhost/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(k_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "lumivara", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "lumivara_window", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::lumivara", G_CALLBACK(on_call), &state);
  g_signal_connect(content, "script-message-with-reply-received::lumivara_window", G_CALLBACK(on_window_call), &state);
  return content;
}

void GtkShell::emit(std::string_view event, const engine::json::Json& payload) {
  std::string name(event);
  std::string text = engine::json::compact(payload);
  // GVariant strings must be UTF-8, so an event with any other name is dropped here.
  if (!g_utf8_validate(name.c_str(), -1, nullptr)) return;
  // Name and payload are owned copies, since the work may run after emit has returned and the
  // caller's event text is gone.
  run_on_gui([state = m_state, name = std::move(name), text = std::move(text)] {
    if (!state->view) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The keys become the variables event and payload in k_deliver_body; the payload arrives there
    // as JSON text.
    g_variant_dict_insert(&args, "event", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", text.c_str());
    // The payload goes in as an argument, never as script text; a failure to deliver is ignored.
    webkit_web_view_call_async_javascript_function(state->view, k_deliver_body, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace app
