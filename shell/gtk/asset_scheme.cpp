/*
 * Serves the embedded assets on the app scheme and works out the origin a page is judged by.
 * register_asset_scheme hands serve a pointer to the Context it is given. For each request, serve
 * parses out the host and path and asks resolve_asset for an exact table entry. It answers with
 * that asset's bytes, MIME type and any configured Content-Security-Policy, or with an empty 404
 * body.
 */
#include "asset_scheme.hpp"

#include <glib.h>

#include <string>
#include <utility>

namespace shell::gtk {

const Asset* resolve_asset(const AssetTable& assets, std::string_view host, std::string_view path) {
  if (host != kAppHost) return nullptr;
  return assets.find(path);
}

PageOrigin page_origin(std::string_view uri) {
  PageOrigin result;
  result.origin = uri;
  // When parsing fails, or the address has no host (for example "about:blank"), the whole address
  // stays as the origin and local stays false.
  GUri* parsed = g_uri_parse(result.origin.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return result;
  const char* host = g_uri_get_host(parsed);
  if (host && *host) {
    const std::string_view scheme = g_uri_get_scheme(parsed);
    const std::string_view name = host;
    const bool ipv6 = name.find(':') != std::string_view::npos;
    std::string origin;
    origin.append(scheme).append("://");
    if (ipv6) origin.push_back('[');
    origin.append(name);
    if (ipv6) origin.push_back(']');
    // g_uri_get_port gives -1 when no port is written, so an address without a port gets no
    // ":port" suffix.
    if (const int port = g_uri_get_port(parsed); port > 0) {
      origin.push_back(':');
      origin.append(std::to_string(port));
    }
    result.local = scheme == kAppScheme && name == kAppHost;
    result.origin = std::move(origin);
  }
  g_uri_unref(parsed);
  return result;
}

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const Context*>(data);
  std::string host;
  if (GUri* parsed =
          g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
    if (const char* name = g_uri_get_host(parsed)) host = name;
    g_uri_unref(parsed);
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = resolve_asset(context.assets, host, path ? path : "");

  // Without an asset the body is empty and the response declares a length of 0.
  std::string_view bytes = asset ? asset->bytes : std::string_view{};
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  if (asset) {
    const std::string mime(asset->mime_type);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    if (const auto& policy = context.config.content_security_policy) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    }
  } else {
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Both local references are dropped once the request is finished with the response.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context, const Context& context) {
  webkit_web_context_register_uri_scheme(web_context, kAppScheme, serve,
                                         const_cast<Context*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Marked secure so that app pages count as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kAppScheme);
}

}  // namespace shell::gtk
