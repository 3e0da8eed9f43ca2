/*
 * Stores accounts, sessions, tickets and feedback in SQLite through one connection and a fixed set
 * of prepared statements. Opening runs in a strict order: connection settings, upgrade of an old
 * schema, current schema, version number, then statement preparation. Afterwards each query method
 * takes the mutex, wraps its statement in a Use, binds values and steps it. The mutex matters
 * because the statements, their bindings and the connection's last row id, change count and error
 * text are shared by all callers.
 */
#include "db.h"

#include <sqlite3.h>

namespace sorvel::server {

namespace {

// Stored in the file's user_version once the schema is in place, and read back by migrate at the
// next open. SQLite reports 0 for a new file. Raise it together with a new step in migrate.
constexpr int schema_version = 2;

// Runs at every open, and IF NOT EXISTS leaves existing tables alone. A column added only here
// would therefore never reach an existing database; it needs a step in migrate too. Tickets and
// feedback hold user_id as plain text with no reference to users, so deleting a user removes that
// user's sessions but not these rows.
const char* const schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE INDEX IF NOT EXISTS sessions_last_used ON sessions(last_used_at);
CREATE TABLE IF NOT EXISTS tickets (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL,
  user_id TEXT NOT NULL,
  name TEXT NOT NULL,
  subject TEXT NOT NULL,
  message TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tickets_email ON tickets(email, created_at);
CREATE TABLE IF NOT EXISTS feedback (
  id INTEGER PRIMARY KEY,
  rating INTEGER NOT NULL,
  tags TEXT NOT NULL,
  comment TEXT NOT NULL,
  email TEXT,
  user_id TEXT,
  app TEXT NOT NULL,
  version TEXT NOT NULL,
  at INTEGER NOT NULL,
  received_at INTEGER NOT NULL
);
)sql";

// SQLite leaves the handle null when it cannot allocate the connection, and then there is no
// handle to ask for a message.
std::string describe(sqlite3* db, const char* what) {
    return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// Binds, runs and resets one statement; the guard resets it on every path.
struct Use {
    // Borrowed: the Statement keeps ownership, and a Use only resets it.
    sqlite3_stmt* stmt;
    explicit Use(Statement& s) : stmt(s.m_stmt) {}
    // The reset ends the statement's run, so a finished read does not stay open and the next
    // caller can bind again. Clearing the bindings releases the copied values. Declare a Use after
    // the lock_guard, so that it is destroyed while the mutex is still held. An error text in a
    // return statement is built before this runs.
    ~Use() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    // Parameters count from 1, while result columns count from 0. SQLITE_TRANSIENT makes SQLite
    // take its own copy, so `v` need not outlive the call. An empty string is stored as empty
    // text, not as NULL.
    void text(int i, const std::string& v) { sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void opt_text(int i, const std::optional<std::string>& v) {
        if (v) text(i, *v);
        else sqlite3_bind_null(stmt, i);
    }
    void integer(int i, std::int64_t v) { sqlite3_bind_int64(stmt, i, v); }
    int step() { return sqlite3_step(stmt); }
    // NULL becomes an empty string. The text is fetched before its byte count because fetching may
    // convert the value, and the count must describe the converted form.
    std::string column_text(int i) {
        const unsigned char* p = sqlite3_column_text(stmt, i);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
    }
    std::int64_t column_int(int i) { return sqlite3_column_int64(stmt, i); }
};

// Relies on the query starting with id, email, name and password_hash in that order; both SELECTs
// that use it do, and extra columns may only follow.
UserRow read_user(Use& use) {
    return UserRow{use.column_int(0), use.column_text(1), use.column_text(2), use.column_text(3)};
}

}  // namespace

Statement::~Statement() { sqlite3_finalize(m_stmt); }

Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
    // Owned from the start, so a failure at a later step closes the connection through the
    // destructor.
    std::unique_ptr<Database> db(new Database());
    int rc = sqlite3_open_v2(path.c_str(), &db->m_db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // A failed open usually still leaves a handle, which supplies the message here and is closed
    // by the destructor.
    if (rc != SQLITE_OK) return err(describe(db->m_db, ("cannot open database " + path).c_str()));
    // Waits up to 5000 ms for a lock held by another connection before giving up with a busy
    // error.
    sqlite3_busy_timeout(db->m_db, 5000);
    // Fixed setup text only: nothing from outside reaches these.
    const char* setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;";
    // SQLite keeps foreign key enforcement per connection, so it must be switched on at each open;
    // without it the cascade from users to sessions would not happen.
    if (sqlite3_exec(db->m_db, setup, nullptr, nullptr, nullptr) != SQLITE_OK)
        return err(describe(db->m_db, "database setup failed"));
    // Must come before the schema text, which creates an index on sessions.last_used_at; on a
    // version 1 table that column does not exist yet.
    if (auto status = db->migrate(); !status) return err(status.error());
    if (sqlite3_exec(db->m_db, schema_sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return err(describe(db->m_db, "database schema creation failed"));
    std::string version = "PRAGMA user_version=" + std::to_string(schema_version) + ";";
    if (sqlite3_exec(db->m_db, version.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return err(describe(db->m_db, "database schema creation failed"));
    // Last, because SQLite checks table and column names while preparing.
    if (auto status = db->prepare_all(); !status) return err(status.error());
    return db;
}

Database::~Database() {
    // Statements first: sqlite3_close refuses while any is unfinalised.
    for (Statement* s : {&m_insert_user, &m_user_by_email, &m_user_by_session, &m_insert_session,
                         &m_touch_session, &m_delete_session, &m_delete_lapsed_sessions, &m_insert_ticket, &m_list_tickets, &m_insert_feedback, &m_journal_mode}) {
        // The pointer is cleared because the Statement members are destroyed after this body and
        // finalize again; on null that does nothing. A new statement must be added to this list as
        // well as to prepare_all, or the close below would be refused.
        sqlite3_finalize(s->m_stmt);
        s->m_stmt = nullptr;
    }
    sqlite3_close(m_db);
}

// Brings a database of an older schema up to date before the current schema is applied.
Status Database::migrate() {
    sqlite3_stmt* stmt = nullptr;
    int version = 0;
    if (sqlite3_prepare_v2(m_db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        version = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    // SQLite demands a non-null default when adding a NOT NULL column to an existing table, hence
    // the 0, which the UPDATE replaces at once. A new file, at version 0, skips this and gets the
    // column from the schema.
    if (version == 1) {
        // Sessions learn their last use: until used again, that is when they were opened.
        const char* sql =
            "BEGIN; ALTER TABLE sessions ADD COLUMN last_used_at INTEGER NOT NULL DEFAULT 0; "
            "UPDATE sessions SET last_used_at = created_at; COMMIT;";
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            // Execution stops at the first failing statement, which can leave the transaction from
            // BEGIN open.
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            return err(describe(m_db, "database upgrade failed"));
        }
    }
    return ok_status();
}

Status Database::prepare_all() {
    struct Item {
        Statement* statement;
        const char* sql;
    };
    // The session queries fit together: with a cutoff of 1000, a session last used at 1000 is not
    // found and is deleted, while one used at 1001 is found and kept. The session insert uses ?3
    // twice, so a new session counts as used when it is created. Tickets with the same created_at
    // are ordered by id, newest first.
    const Item items[] = {
        {&m_insert_user, "INSERT INTO users(email, name, password_hash, created_at) VALUES(?1, ?2, ?3, ?4)"},
        {&m_user_by_email, "SELECT id, email, name, password_hash FROM users WHERE email = ?1"},
        {&m_user_by_session,
         "SELECT u.id, u.email, u.name, u.password_hash, s.last_used_at FROM sessions s JOIN users u ON u.id = s.user_id "
         "WHERE s.token_hash = ?1 AND s.last_used_at > ?2"},
        {&m_insert_session, "INSERT INTO sessions(token_hash, user_id, created_at, last_used_at) VALUES(?1, ?2, ?3, ?3)"},
        {&m_touch_session, "UPDATE sessions SET last_used_at = ?2 WHERE token_hash = ?1"},
        {&m_delete_session, "DELETE FROM sessions WHERE token_hash = ?1"},
        {&m_delete_lapsed_sessions, "DELETE FROM sessions WHERE last_used_at <= ?1"},
        {&m_insert_ticket,
         "INSERT INTO tickets(email, user_id, name, subject, message, status, created_at) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
        {&m_list_tickets,
         "SELECT id, email, user_id, name, subject, message, status, created_at FROM tickets "
         "WHERE email = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2"},
        {&m_insert_feedback,
         "INSERT INTO feedback(rating, tags, comment, email, user_id, app, version, at, received_at) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
        {&m_journal_mode, "PRAGMA journal_mode"},
    };
    for (const auto& item : items) {
        // The persistent flag tells SQLite that the statement will be kept and reused for long.
        if (sqlite3_prepare_v3(m_db, item.sql, -1, SQLITE_PREPARE_PERSISTENT, &item.statement->m_stmt, nullptr) != SQLITE_OK)
            return err(describe(m_db, "statement preparation failed"));
    }
    return ok_status();
}

// Relies on the UNIQUE constraint instead of looking first, so a taken email cannot slip in
// between a check and the insert. A taken email is an empty optional, not an error.
Result<std::optional<UserRow>> Database::insert_user(const std::string& email, const std::string& name,
                                                     const std::string& password_hash, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    Use use(m_insert_user);
    use.text(1, email);
    use.text(2, name);
    use.text(3, password_hash);
    use.integer(4, now);
    int rc = use.step();
    // The extended code separates a duplicate email, the only UNIQUE column of users, from other
    // broken constraints such as NOT NULL, which go on to the error below.
    if (rc == SQLITE_CONSTRAINT && sqlite3_extended_errcode(m_db) == SQLITE_CONSTRAINT_UNIQUE)
        return std::optional<UserRow>();
    if (rc != SQLITE_DONE) return err(describe(m_db, "saving the account failed"));
    // The row id is the new user's id, as id is the INTEGER PRIMARY KEY. It belongs to the whole
    // connection and is right only because the mutex is still held.
    return std::optional<UserRow>(UserRow{sqlite3_last_insert_rowid(m_db), email, name, password_hash});
}

Result<std::optional<UserRow>> Database::find_user_by_email(const std::string& email) {
    std::lock_guard lock(m_mutex);
    Use use(m_user_by_email);
    use.text(1, email);
    int rc = use.step();
    // One step is enough, since email is unique.
    if (rc == SQLITE_ROW) return std::optional<UserRow>(read_user(use));
    if (rc == SQLITE_DONE) return std::optional<UserRow>();
    return err(describe(m_db, "reading the account failed"));
}

// Finds the user of a session last used after `live_after` and moves its last use forward, but not
// on each call, which spares a write. An unknown and a lapsed session both give an empty optional.
Result<std::optional<UserRow>> Database::use_session(const std::string& token_hash, std::int64_t now,
                                                     std::int64_t live_after, std::int64_t touch_seconds) {
    std::lock_guard lock(m_mutex);
    std::optional<UserRow> user;
    std::int64_t last_used = 0;
    {
        // The inner block ends the read, resetting its statement, before the update below starts.
        Use use(m_user_by_session);
        use.text(1, token_hash);
        use.integer(2, live_after);
        int rc = use.step();
        if (rc == SQLITE_ROW) {
            user = read_user(use);
            last_used = use.column_int(4);
        } else if (rc != SQLITE_DONE) {
            return err(describe(m_db, "reading the session failed"));
        }
    }
    // With touch_seconds 60 and a last use at 1000, a call at 1060 writes nothing and one at 1061
    // stores 1061. A failed write fails the whole call, even though the user was found.
    if (user && now - last_used > touch_seconds) {
        Use use(m_touch_session);
        use.text(1, token_hash);
        use.integer(2, now);
        if (use.step() != SQLITE_DONE) return err(describe(m_db, "saving the session failed"));
    }
    return user;
}

// Clears out lapsed sessions of all users before adding the new one, so that they do not pile up.
// The two statements commit separately: what was removed stays removed if the insert fails.
Status Database::insert_session(const std::string& token_hash, std::int64_t user_id, std::int64_t now,
                                std::int64_t lapsed_until) {
    std::lock_guard lock(m_mutex);
    {
        Use use(m_delete_lapsed_sessions);
        use.integer(1, lapsed_until);
        if (use.step() != SQLITE_DONE) return err(describe(m_db, "removing lapsed sessions failed"));
    }
    Use use(m_insert_session);
    use.text(1, token_hash);
    use.integer(2, user_id);
    use.integer(3, now);
    if (use.step() != SQLITE_DONE) return err(describe(m_db, "saving the session failed"));
    return ok_status();
}

Result<bool> Database::delete_session(const std::string& token_hash) {
    std::lock_guard lock(m_mutex);
    Use use(m_delete_session);
    use.text(1, token_hash);
    if (use.step() != SQLITE_DONE) return err(describe(m_db, "removing the session failed"));
    // The token hash is the primary key, so at most one row goes. False means there was no such
    // session, which is not an error.
    return sqlite3_changes(m_db) > 0;
}

Result<TicketRow> Database::insert_ticket(const TicketRow& ticket) {
    std::lock_guard lock(m_mutex);
    Use use(m_insert_ticket);
    use.text(1, ticket.email);
    use.text(2, ticket.user_id);
    use.text(3, ticket.name);
    use.text(4, ticket.subject);
    use.text(5, ticket.message);
    use.text(6, ticket.status);
    use.integer(7, ticket.created_at);
    if (use.step() != SQLITE_DONE) return err(describe(m_db, "saving the ticket failed"));
    // The id in the argument is ignored; the returned copy carries the one SQLite assigned.
    TicketRow saved = ticket;
    saved.id = sqlite3_last_insert_rowid(m_db);
    return saved;
}

// A negative limit means no limit to SQLite, so the caller has to pass a sensible one.
Result<std::vector<TicketRow>> Database::list_tickets(const std::string& email, int limit) {
    std::lock_guard lock(m_mutex);
    Use use(m_list_tickets);
    use.text(1, email);
    use.integer(2, limit);
    std::vector<TicketRow> rows;
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
        rows.push_back(TicketRow{use.column_int(0), use.column_text(1), use.column_text(2), use.column_text(3),
                                 use.column_text(4), use.column_text(5), use.column_text(6), use.column_int(7)});
    }
    // The loop ends both at the last row and on a failure; only SQLITE_DONE means the list is
    // complete, and otherwise the rows read so far are dropped.
    if (rc != SQLITE_DONE) return err(describe(m_db, "reading the tickets failed"));
    return rows;
}

Status Database::insert_feedback(const FeedbackRow& feedback) {
    std::lock_guard lock(m_mutex);
    Use use(m_insert_feedback);
    use.integer(1, feedback.rating);
    use.text(2, feedback.tags_json);
    use.text(3, feedback.comment);
    // Missing values are stored as NULL, which keeps them distinct from empty text.
    use.opt_text(4, feedback.email);
    use.opt_text(5, feedback.user_id);
    use.text(6, feedback.app);
    use.text(7, feedback.version);
    use.integer(8, feedback.at);
    use.integer(9, feedback.received_at);
    if (use.step() != SQLITE_DONE) return err(describe(m_db, "saving the feedback failed"));
    return ok_status();
}

// Asks for the mode in force, since SQLite can keep another mode than the one requested without
// reporting an error: an in-memory database answers "memory", not "wal".
Result<std::string> Database::journal_mode() {
    std::lock_guard lock(m_mutex);
    Use use(m_journal_mode);
    if (use.step() != SQLITE_ROW) return err(describe(m_db, "reading the journal mode failed"));
    return use.column_text(0);
}

}  // namespace sorvel::server
