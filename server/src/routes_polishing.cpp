// The polishing listener's routes.
#include "http_listener.h"
#include "polish.h"
#include "routes.h"
#include "service.h"
#include "support.h"

namespace sorvel::server {

using nlohmann::ordered_json;

void add_polishing_routes(Listener& listener, const ServiceConfig& config) {
    listener.post("/enhance", [&config](const httplib::Request& req, httplib::Response& res) {
        auto request = parse_polish_request(req.body);
        if (!request) return reply(res, 400, detail_body(request.error()));
        // An empty URL means no upstream is configured, and the request goes straight to the
        // rules.
        if (const UpstreamPolisher& upstream = config.upstream_polisher; !upstream.url.empty()) {
            auto text = upstream_polish(upstream, request->text, request->lang, request->dictionary,
                                        &Listener::client_waiting);
            if (text) return reply(res, 200, dump(ordered_json{{"text", *text}}));
            // Asked only after a failure, so a finished text is still sent. For a client that has
            // left, running the rules would be wasted work.
            if (!Listener::client_waiting()) {
                config.log(text.error());
                mark_request_abandoned();
                return reply(res, status_client_gone, detail_body("the request was abandoned"));
            }
            // The failure shows only in the log: the client gets 200 and a body of the same shape
            // from the rules.
            config.log(text.error() + "; using the rules");
        }
        reply(res, 200, dump(ordered_json{{"text", polish_text(request->text, request->lang, request->dictionary)}}));
    });
    // The engine is read from the configuration; the upstream is not contacted, so this does not
    // tell whether it answers.
    listener.Get("/health", [&config](const httplib::Request&, httplib::Response& res) {
        reply(res, 200,
              dump(ordered_json{{"status", "ok"},
                                {"service", "enhance"},
                                {"engine", config.upstream_polisher.url.empty() ? "rules" : "upstream, rules fallback"}}));
    });
}

}  // namespace sorvel::server
