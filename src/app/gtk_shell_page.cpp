// The page's files, served on the lumivara:// scheme from the program's resources: each with its
// type and the headers every file of the page carries, and none to a request from another origin.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "app/gtk_shell_state.h"

namespace app::shell_detail {

namespace {

// The page's own files only; inline styles for the components; no connection anywhere else.
constexpr const char* k_content_policy =
    "default-src lumivara:; style-src lumivara: 'unsafe-inline'; img-src lumivara: data:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const char* content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    const char* mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html"},      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},        {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},    {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".txt", "text/plain"},      {".wasm", "application/wasm"},
  };
  for (const Type& type : types)
    if (path.ends_with(type.extension)) return type.mime;
  return "application/octet-stream";
}

// Answers a request with `bytes` (taken over) and the headers every file of the page carries.
void respond(WebKitURISchemeRequest* request, int status, GBytes* bytes, const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type);
  // Headers of our own replace the content type set above, so it goes among them too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Content-Security-Policy", k_content_policy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

bool is_own_page(const char* uri) { return uri && std::string_view(uri).starts_with(k_origin); }

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<State*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path && *raw_path && std::string_view(raw_path) != "/" ? raw_path : "/index.html";
  g_autofree char* decoded = g_uri_unescape_string(path.c_str(), nullptr);
  GBytes* bytes = nullptr;
  if (decoded && std::string_view(decoded).find("..") == std::string_view::npos &&
      is_own_page(webkit_uri_scheme_request_get_uri(request))) {
    std::string resource = state->options.page_root + decoded;
    bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (bytes) {
    respond(request, 200, bytes, content_type_for(decoded));
  } else {
    std::string body = "Not found: " + path;
    respond(request, 404, g_bytes_new(body.data(), body.size()), "text/plain");
  }
}

}  // namespace app::shell_detail
