#pragma once
// The service's SQLite database: users, sessions, tickets and feedback.
// WAL journal, every statement prepared once and bound; one connection guarded by a mutex.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sorvel::server {

struct UserRow {
    std::int64_t id = 0;
    std::string email;
    std::string name;
    std::string password_hash;
};

struct TicketRow {
    std::int64_t id = 0;
    std::string email;
    std::string user_id;
    std::string name;
    std::string subject;
    std::string message;
    std::string status;
    std::int64_t created_at = 0;
};

struct FeedbackRow {
    int rating = 0;
    std::string tags_json;
    std::string comment;
    std::optional<std::string> email;
    std::optional<std::string> user_id;
    std::string app;
    std::string version;
    std::int64_t at = 0;
    std::int64_t received_at = 0;
};

/// One prepared statement, finalised with its owner.
struct Statement {
    sqlite3_stmt* m_stmt = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();
};

class Database {
public:
    /// Opens (creating when missing) the database file and its schema.
    static Result<std::unique_ptr<Database>> open(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    /// The new user, or nullopt when the e-mail is already registered.
    Result<std::optional<UserRow>> insert_user(const std::string& email, const std::string& name,
                                               const std::string& password_hash, std::int64_t now);
    Result<std::optional<UserRow>> find_user_by_email(const std::string& email);
    /// The user of a session last used after `live_after`; its last use becomes `now` when it is
    /// more than `touch_seconds` old. nullopt for an unknown or lapsed session.
    Result<std::optional<UserRow>> use_session(const std::string& token_hash, std::int64_t now, std::int64_t live_after,
                                               std::int64_t touch_seconds);
    /// Saves a new session and drops those last used at or before `lapsed_until`.
    Status insert_session(const std::string& token_hash, std::int64_t user_id, std::int64_t now,
                          std::int64_t lapsed_until);
    /// Deletes a session; false when there was none.
    Result<bool> delete_session(const std::string& token_hash);

    Result<TicketRow> insert_ticket(const TicketRow& ticket);
    /// The e-mail's tickets, newest first, at most `limit`.
    Result<std::vector<TicketRow>> list_tickets(const std::string& email, int limit);
    Status insert_feedback(const FeedbackRow& feedback);

    /// The journal mode SQLite reports ("wal").
    Result<std::string> journal_mode();

private:
    Database() = default;
    Status migrate();
    Status prepare_all();

    sqlite3* m_db = nullptr;
    std::mutex m_mutex;
    Statement m_insert_user, m_user_by_email, m_user_by_session, m_insert_session;
    Statement m_touch_session, m_delete_session, m_delete_lapsed_sessions;
    Statement m_insert_ticket, m_list_tickets, m_insert_feedback, m_journal_mode;
};

}  // namespace sorvel::server
