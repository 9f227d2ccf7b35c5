// Answers requests of the app scheme from the bundle and of the texture scheme from the allowed folder.
#include "host/schemes.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <utility>

#include "host/gobject.hpp"
#include "host/resources.hpp"
#include "host/rules.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace host {

namespace {

// Answers two kinds of request from the web view: bundled page files, found by trying candidate
// keys in turn, and texture files opened through the allowed scope. Successful answers go through
// one helper that builds the response and its headers, and refusals use the same helper with an
// empty body. Registration hands the texture scope to WebKit, which passes it back with each
// texture request and frees it through the notify. The handlers are called from C code, so they
// catch exceptions themselves.
struct SchemeScope {
    std::optional<TextureScope> textures;
};

// The response takes its own reference to the body stream, so callers may drop theirs as soon as
// this returns.
void respond(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status, const char* reason,
             const std::string& type) {
    const auto response = GPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(body, length));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!type.empty()) {
        webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
        // Without the header map, fetch() sees no headers at all.
        soup_message_headers_append(headers, "Content-Type", type.c_str());
    }
    // Nothing is kept in a cache, so a later load asks the handler again.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The engine goes by the declared type instead of sniffing the bytes, so the type passed in
    // has to be right.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Textures are another origin than the page; only the page may read them (canvas, fetch).
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond_empty(WebKitURISchemeRequest* request, int status, const char* reason) {
    const auto empty = GPtr<GInputStream>::adopt(g_memory_input_stream_new());
    respond(request, empty.get(), 0, status, reason, "text/plain");
}

// A type known for the key wins; only without one does GLib guess from the name and the bytes. The
// guess is used even when GLib marks it uncertain.
std::string guessed_type(const std::string& key, GBytes* bytes) {
    std::string type(content_type_for(key));
    if (!type.empty()) return type;
    gsize n = 0;
    const auto* data = static_cast<const guchar*>(g_bytes_get_data(bytes, &n));
    gboolean uncertain = FALSE;
    const GText guessed(g_content_type_guess(key.c_str(), data, n, &uncertain));
    // GLib's content type is a platform name, so it is converted to a MIME type. If either step
    // yields nothing, the answer falls back to application/octet-stream.
    const GText mime(guessed ? g_content_type_get_mime_type(guessed.get()) : nullptr);
    if (mime) type = mime.get();
    return type.empty() ? "application/octet-stream" : type;
}

void on_app_request(WebKitURISchemeRequest* request, gpointer /*data*/) noexcept {
    try {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (uri == nullptr || !is_app_uri(uri)) {
            respond_empty(request, 404, "Not Found");
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        // Candidates are tried in order and the first one found in the bundle is served. A null
        // path is looked up as an empty one.
        for (const std::string& key : asset_candidates(path != nullptr ? path : "")) {
            Bytes bytes = ui_file(key);
            if (!bytes) continue;
            const std::string type = guessed_type(key, bytes.get());
            const auto size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
            const auto body = GPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
            respond(request, body.get(), size, 200, "OK", type);
            return;
        }
        // No candidate matched: the load itself fails with this error, unlike the 404 above, which
        // is a finished response.
        const Error err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the page is missing from this build"));
        webkit_uri_scheme_request_finish_error(request, err.get());
    } catch (...) {
        const Error err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error"));
        webkit_uri_scheme_request_finish_error(request, err.get());
    }
}

// Every refused request gets the same answer, whatever the reason (missing, outside, a link, not a file), so the
// page learns nothing about what lies on the disk; the reason goes to the log.
void on_texture_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    try {
        // The scope belongs to the registration and is shared by all texture requests, so it is
        // only read here.
        const auto* scope = static_cast<const SchemeScope*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const std::string wanted = path != nullptr ? path : "";
        util::Result<TextureFile> file = open_texture(scope->textures, wanted);
        if (!file) {
            util::log_line("texture: refused path=" + util::debug_str(wanted) + " error=" + file.error());
            respond_empty(request, 403, "Forbidden");
            return;
        }
        const auto size = static_cast<gint64>(file->size);
        // The stream owns the descriptor from here on and closes it.
        const auto body = GPtr<GInputStream>::adopt(g_unix_input_stream_new(std::exchange(file->fd.fd, -1), TRUE));
        respond(request, body.get(), size, 200, "OK", file->type);
    } catch (...) {
        // An exception ends in the same 403 as a refusal, so the page cannot tell the two apart.
        respond_empty(request, 403, "Forbidden");
    }
}

}  // namespace

void register_schemes(WebKitWebContext* context, std::optional<TextureScope> textures) {
    const std::string app(kAppScheme);
    const std::string file(kFileScheme);
    webkit_web_context_register_uri_scheme(context, app.c_str(), on_app_request, nullptr, nullptr);
    // WebKit owns the scope from the next call on and runs the lambda when it drops the
    // registration, so nothing here deletes it.
    auto* scope = new SchemeScope{std::move(textures)};
    webkit_web_context_register_uri_scheme(context, file.c_str(), on_texture_request, scope,
                                           [](gpointer p) noexcept { delete static_cast<SchemeScope*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const std::string& s : {app, file}) {
        // A secure scheme is not treated as mixed content when a secure page loads from it.
        webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
        // This works together with the Access-Control-Allow-Origin header: without it,
        // cross-origin fetches to the scheme would be refused whatever the header says.
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
}

}  // namespace host
