#pragma once
// The support endpoints: tickets and feedback sent by the desktop program,
// allowed only with the application key.
#include <string>
#include <string_view>

#include "db.h"

namespace sorvel::server {

inline constexpr std::size_t max_subject_chars = 200;
inline constexpr std::size_t max_message_chars = 4000;
inline constexpr std::size_t max_comment_chars = 4000;
inline constexpr std::size_t max_tags = 20;
inline constexpr std::size_t max_tag_chars = 100;
inline constexpr std::size_t max_id_chars = 64;
inline constexpr int max_listed_tickets = 200;

/// A status and a JSON body.
struct JsonReply {
    int status = 200;
    std::string body;
};

/// Constant-time comparison of the X-App-Key header with the expected key (an empty key matches nothing).
bool app_key_matches(std::string_view given, std::string_view expected);
/// {"detail": text}.
std::string detail_body(std::string_view text);

/// GET /admin-api/api/tickets?email=: {"tickets": [...]}, newest first.
JsonReply list_tickets(Database& db, const std::string& email);
/// POST /admin-api/api/tickets with {"email","user_id","name","subject","message"}: 201 {"ticket": {...}};
/// 403 when `owner_email` is given and the ticket's e-mail is another.
JsonReply create_ticket(Database& db, std::string_view body, std::string_view owner_email = {});
/// POST /admin-api/api/feedback with the feedback record: 201 {"ok": true}.
JsonReply submit_feedback(Database& db, std::string_view body);

}  // namespace sorvel::server
