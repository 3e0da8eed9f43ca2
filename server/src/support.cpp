/*
 * Answers requests about tickets and feedback: each handler turns a raw body or address into
 * checked values, stores or reads rows through Database, and returns a status with a JSON body.
 * Checks run in order and the first failure ends the request, so a row is inserted only after its
 * members have passed. A database failure becomes a 500 with a fixed text; the database's own
 * error is not passed to the client.
 */
#include "support.h"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "accounts.h"
#include "json_body.h"
#include "util/clock.h"
#include "util/utf8.h"

namespace sorvel::server {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The replace handler writes U+FFFD for ill-formed UTF-8; the library's default handler would
// throw in the middle of a reply.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

JsonReply bad_request(const std::string& text) { return {400, detail_body(text)}; }

ordered_json ticket_json(const TicketRow& t) {
    return ordered_json{{"id", std::to_string(t.id)}, {"subject", t.subject}, {"message", t.message},
                        {"status", t.status}, {"created_at", t.created_at}};
}

// Reads an optional string member: absent and null give `fallback`; anything but a string is an error.
Result<std::string> string_member(const json& object, const char* key, std::size_t max_chars,
                                  const std::string& fallback = {}) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_string()) return err(std::string("\"") + key + "\" must be a string");
    const auto& value = it->get_ref<const std::string&>();
    if (utf8::length(value) > max_chars)
        return err(std::string("\"") + key + "\" is longer than " + std::to_string(max_chars) + " characters");
    return value;
}

Result<json> parse_object(std::string_view body) {
    auto j = parse_json_body(body);
    if (!j) return err(j.error());
    // A bare array, number or null is valid JSON too, but the handlers look members up by name and
    // need an object.
    if (!j->is_object()) return err("request body must be a JSON object");
    return j;
}

}  // namespace

bool app_key_matches(std::string_view given, std::string_view expected) {
    // sodium_memcmp reads the same number of bytes from both sides, so the sizes must agree before
    // it runs. Without the first test an unset key would match an empty header.
    if (expected.empty() || given.size() != expected.size()) return false;
    return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string detail_body(std::string_view text) { return dump(ordered_json{{"detail", std::string(text)}}); }

JsonReply list_tickets(Database& db, const std::string& raw_email) {
    // create_ticket stores the normalized address, so the lookup has to normalize as well or it
    // would miss rows.
    auto email = normalize_email(raw_email);
    if (!email) return bad_request(email.error());
    auto rows = db.list_tickets(*email, max_listed_tickets);
    if (!rows) return {500, detail_body(messages::internal)};
    ordered_json tickets = ordered_json::array();
    for (const auto& row : *rows) tickets.push_back(ticket_json(row));
    return {200, dump(ordered_json{{"tickets", std::move(tickets)}})};
}

JsonReply create_ticket(Database& db, std::string_view body, std::string_view owner_email) {
    auto request = parse_object(body);
    if (!request) return bad_request(request.error());
    auto raw_email = string_member(*request, "email", max_email_bytes);
    if (!raw_email) return bad_request(raw_email.error());
    auto email = normalize_email(*raw_email);
    if (!email) return bad_request(email.error());
    // An empty owner_email skips this check. It is compared as given with the normalized address,
    // so the caller must pass it already normalized.
    if (!owner_email.empty() && *email != owner_email)
        return {403, detail_body("the session token belongs to another account")};

    TicketRow ticket;
    ticket.email = *email;
    struct Text {
        const char* key;
        std::size_t max_chars;
        std::string* out;
        bool required;
    };
    // Each entry points into `ticket`, which the loop fills in place. The order here decides which
    // error is reported when several members are bad.
    const Text texts[] = {
        {"user_id", max_id_chars, &ticket.user_id, false},
        {"name", max_name_chars, &ticket.name, false},
        {"subject", max_subject_chars, &ticket.subject, true},
        {"message", max_message_chars, &ticket.message, true},
    };
    for (const auto& t : texts) {
        // The limit applies before trimming: a subject of 199 letters and two trailing spaces
        // counts 201, over the 200 allowed, and is refused.
        auto value = string_member(*request, t.key, t.max_chars);
        if (!value) return bad_request(value.error());
        *t.out = utf8::trim(*value);
        // Tested after trimming, so a subject of spaces alone is refused just like an absent one,
        // which string_member reads as empty.
        if (t.required && t.out->empty()) return bad_request("subject and message required");
    }
    ticket.status = "open";
    ticket.created_at = static_cast<std::int64_t>(now_unix_seconds());
    auto saved = db.insert_ticket(ticket);
    // The reply is built from the row the database hands back, since the local `ticket` was never
    // given an id.
    if (!saved) return {500, detail_body(messages::internal)};
    return {201, dump(ordered_json{{"ticket", ticket_json(*saved)}})};
}

JsonReply submit_feedback(Database& db, std::string_view body) {
    auto request = parse_object(body);
    if (!request) return bad_request(request.error());
    FeedbackRow row;
    row.received_at = static_cast<std::int64_t>(now_unix_seconds());

    auto rating = request->find("rating");
    // 4.0 is refused, being a float in JSON. The range is tested on the JSON value before
    // narrowing to int: 4294967297 fails here, where a 32-bit int would have turned it into 1.
    if (rating == request->end() || !rating->is_number_integer() || *rating < 1 || *rating > 5)
        return bad_request("\"rating\" must be an integer from 1 to 5");
    row.rating = rating->get<int>();

    // Absent or null tags are stored as an empty array, so tags_json holds a JSON array in every
    // accepted row.
    json tags = json::array();
    if (auto t = request->find("tags"); t != request->end() && !t->is_null()) {
        if (!t->is_array()) return bad_request("\"tags\" must be an array of strings");
        if (t->size() > max_tags) return bad_request("\"tags\" has more than " + std::to_string(max_tags) + " entries");
        for (const auto& tag : *t) {
            if (!tag.is_string()) return bad_request("\"tags\" must be an array of strings");
            if (utf8::length(tag.get_ref<const std::string&>()) > max_tag_chars)
                return bad_request("a tag is longer than " + std::to_string(max_tag_chars) + " characters");
        }
        tags = *t;
    }
    row.tags_json = tags.dump();

    auto comment = string_member(*request, "comment", max_comment_chars);
    if (!comment) return bad_request(comment.error());
    row.comment = utf8::trim(*comment);

    if (auto e = request->find("email"); e != request->end() && !e->is_null()) {
        if (!e->is_string()) return bad_request("\"email\" must be a string or null");
        auto email = normalize_email(e->get<std::string>());
        if (!email) return bad_request(email.error());
        row.email = *email;
    }
    // The null test comes first because string_member would turn null into an empty string; here
    // row.user_id is left untouched instead.
    if (auto u = request->find("user_id"); u != request->end() && !u->is_null()) {
        auto user_id = string_member(*request, "user_id", max_id_chars);
        if (!user_id) return bad_request(user_id.error());
        row.user_id = *user_id;
    }
    auto app = string_member(*request, "app", max_id_chars);
    if (!app) return bad_request(app.error());
    auto version = string_member(*request, "version", max_id_chars);
    if (!version) return bad_request(version.error());
    row.app = *app;
    row.version = *version;

    // Without an "at" from the client, the time of receipt stands in.
    row.at = row.received_at;
    if (auto at = request->find("at"); at != request->end() && !at->is_null()) {
        // The parser keeps non-negative integers as unsigned, so this one test refuses both -5 and
        // 1.5.
        if (!at->is_number_unsigned()) return bad_request("\"at\" must be Unix seconds");
        // Clamped while still unsigned: 18446744073709551615 becomes INT64_MAX, where a plain cast
        // would give -1.
        row.at = static_cast<std::int64_t>(std::min<std::uint64_t>(at->get<std::uint64_t>(), INT64_MAX));
    }
    if (!db.insert_feedback(row)) return {500, detail_body(messages::internal)};
    return {201, dump(ordered_json{{"ok", true}})};
}

}  // namespace sorvel::server
