// The pages under sorvel://localhost/: served from the embedded bundle with
// the Content-Security-Policy, and navigation kept to them.
#include "shell/gtk/shell_core.h"

#include <libsoup/soup.h>
#include <pthread.h>

#include <cstring>

#include "build_config.h"

extern "C" GResource* sorvel_get_resource(void);

namespace sorvel::shell {

namespace {

// Ends in a slash, so serve_page drops the leading one of the path: /main.html becomes
// /app/sorvel/ui/main.html.
constexpr const char* resource_root = "/app/sorvel/ui/";

std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return {};
    auto path_start = url.find('/', scheme_end + 3);
    return url.substr(0, path_start);
}

// Inline styles are allowed, inline scripts are not. Of outside hosts, connect-src names only the
// API's origin, taken from the build's default URL; a page that must reach another host needs it
// added here.
std::string content_security_policy() {
    std::string api_origin = origin_of(build::default_api_url);
    return "base-uri 'self'; default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
           "font-src 'self' data:; img-src 'self' data: blob: sorvel: http://sorvel.localhost; "
           "connect-src 'self' sorvel: http://sorvel.localhost " + api_origin + "; "
           "frame-src 'self' blob: data:; form-action 'self'; object-src 'none'; worker-src 'self' blob:";
}

// Goes by the end of the path and is case-sensitive: a name ending in .PNG gets the general binary
// type.
const char* mime_type(const std::string& path) {
    auto ends = [&](const char* s) {
        size_t n = std::strlen(s);
        // The length test comes first, because the subtraction would wrap around for a path
        // shorter than the ending.
        return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

}  // namespace

// Commands, listener changes, drags, serving and navigation all rest on this prefix test; a null
// URI is not a page of ours.
bool is_own_page(const char* uri) {
    return uri && std::strncmp(uri, page_origin, std::strlen(page_origin)) == 0;
}

bool make_build_context(BuildContext& out) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // takes; `out` travels as its argument.
    auto body = [](void* arg) -> void* {
        auto* ctx = static_cast<BuildContext*>(arg);
        ctx->resources = sorvel_get_resource();
        if (!ctx->resources) return nullptr;
        ctx->csp = content_security_policy();
        // Without the script `bridge_script` stays empty, which the return below reports as
        // failure. The text is copied, so the bytes can be released at once.
        GBytes* script = g_resource_lookup_data(ctx->resources, "/app/sorvel/bridge.js",
                                                G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (script) {
            ctx->bridge_script.assign(static_cast<const char*>(g_bytes_get_data(script, nullptr)),
                                      g_bytes_get_size(script));
            g_bytes_unref(script);
        }
        return nullptr;
    };
    bool started = pthread_create(&thread, &attr, body, &out) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return false;
    // The join must come before `out` is read or this function returns, since the thread writes
    // straight into the caller's object.
    pthread_join(thread, nullptr);
    return out.resources && !out.bridge_script.empty();
}

// Finishes the request exactly once on each path, with an error or with the resource.
void GtkShell::serve_page(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    GError* error = nullptr;
    // Two dots are refused anywhere in the path, even within a file name, and "/" has no default
    // page: a page is asked for by its full name.
    if (!is_own_page(uri) || path.find("..") != std::string::npos || path.empty() || path == "/") {
        error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string resource = std::string(resource_root) + path.substr(1);
    GBytes* bytes = g_resource_lookup_data(self->m_context.resources, resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                           &error);
    if (!bytes) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, mime_type(path));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy goes out with each resource served, whatever its type, so no page can load
    // without it.
    soup_message_headers_append(headers, "Content-Security-Policy", self->m_context.csp.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers, so they are not released below, unlike the
    // response, stream and bytes.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    // Other decisions, such as those about responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // New windows are refused even for the program's own pages. TRUE means the decision is made
    // here; FALSE lets WebKit go on with it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_page(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

}  // namespace sorvel::shell
