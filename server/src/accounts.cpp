/*
 * Registers users, signs them in and maps session tokens back to users, metering sign-ins and
 * registrations with in-memory limiters. A request passes cheap input checks first, then reserves
 * an attempt in a limiter, and only then reaches the database and the costly password hash; the
 * reservation is afterwards kept, taken back or cleared according to the outcome. Each limiter
 * guards its map with its own mutex, while password hashing shares one semaphore. Both successful
 * registration and successful sign-in end in open_session, which returns the plain token and
 * stores only its hash.
 */
#include "accounts.h"

#include <arpa/inet.h>
#include <locale.h>
#include <netinet/in.h>
#include <sodium.h>
#include <wctype.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "util/clock.h"
#include "util/utf8.h"

namespace sorvel::server {

namespace {

constexpr std::size_t token_bytes = 32;
// A token's last use is written again only when it is older than this.
constexpr std::int64_t session_touch_seconds = 60;

// Sizes the semaphore for password hashing. hardware_concurrency may return 0 when the count is
// unknown, which would leave hashing blocked forever, hence the floor of 1; the ceiling of 256
// matches the counting_semaphore's template maximum, which its initial count must not exceed.
std::ptrdiff_t hash_concurrency() {
    return std::clamp<std::ptrdiff_t>(std::thread::hardware_concurrency(), 1, 256);
}

std::int64_t unix_now() { return static_cast<std::int64_t>(now_unix_seconds()); }

// A fixed-size stand-in for a limiter key, however long the key.
std::string key_hash(std::string_view key) {
    // A limiter can be used without an Accounts object, so the library is initialised here too;
    // repeated calls to sodium_init are harmless, and the static makes this one run once.
    [[maybe_unused]] static const bool ready = sodium_init() >= 0;
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
    // The digest is raw binary and may contain zero bytes, so the length is passed explicitly.
    // Each stored key is thus exactly 16 bytes.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string token_hash(const std::string& token) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    // Two hex digits per digest byte plus the terminating zero: 32 bytes become 64 characters in a
    // 65-byte buffer.
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Rejects malformed tokens before any hashing or database access. ENCODED_LEN counts the
// terminating zero, so 32 bytes give 44 - 1 = 43 characters, and the alphabet is that of unpadded
// URL-safe base64, as open_session produces it.
bool looks_like_token(const std::string& token) {
    if (token.size() != sodium_base64_ENCODED_LEN(token_bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING) - 1)
        return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters that show nothing (Unicode's default-ignorable code points, the
// bidirectional controls among them): inside an address they make look-alikes.
bool is_invisible(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
        {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
        {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& [first, last] : ranges)
        if (c >= first && c <= last) return true;
    return false;
}

// Simple Unicode lower-case mapping, from the C library's built-in UTF-8 locale.
std::string fold_case(std::string_view text) {
    // A locale object of its own keeps the result independent of the process's current locale. If
    // it cannot be created, c_utf8 is null and only ASCII letters are folded.
    static const locale_t c_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u32string points = utf8::decode(text);
    for (char32_t& c : points) {
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        else if (c >= 0x80 && c_utf8) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), c_utf8));
    }
    return utf8::encode(points);
}

// Dotted labels, none of them empty.
bool valid_domain(std::string_view domain) {
    if (domain.find('.') == std::string_view::npos) return false;
    std::size_t start = 0;
    // The test is <= so that a trailing dot is noticed: for "a." the second round starts at 2, the
    // size, finds no dot, sets dot to 2 and fails on the empty label. For "a.b" start goes 0, 2, 4
    // and the loop ends with success.
    while (start <= domain.size()) {
        std::size_t dot = domain.find('.', start);
        if (dot == std::string_view::npos) dot = domain.size();
        if (dot == start) return false;  // a leading, trailing or doubled dot
        start = dot + 1;
    }
    return true;
}

}  // namespace

// At least one key must be allowed: with a maximum of 0, make_room would look for a stalest entry
// in an empty map. Raising max_delay to at least first_delay keeps the cap from shortening the
// first wait, and leaving both at zero selects the mode without delays.
AttemptLimiter::AttemptLimiter(std::size_t max_attempts, std::chrono::seconds window, std::size_t max_keys,
                               std::chrono::milliseconds first_delay, std::chrono::milliseconds max_delay,
                               std::function<Clock::time_point()> clock)
    : m_max(max_attempts),
      m_window(window),
      m_max_keys(std::max<std::size_t>(1, max_keys)),
      m_first_delay(first_delay),
      m_max_delay(std::max(first_delay, max_delay)),
      m_clock(clock ? std::move(clock) : std::function<Clock::time_point()>([] { return Clock::now(); })) {}

// Times are appended in order, so the expired ones sit at the front and the scan of an entry can
// stop at the first that is still within the window. Entries left empty are erased, as make_room
// needs a last time in each one.
void AttemptLimiter::prune(Clock::time_point now) {
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        auto& times = it->second.times;
        while (!times.empty() && now - times.front() >= m_window) times.pop_front();
        it = times.empty() ? m_attempts.erase(it) : std::next(it);
    }
}

// Called with the mutex held, before a new key is inserted, so that the map never grows past
// m_max_keys. Expired entries go first; if that is not enough, the key whose latest attempt is
// oldest is dropped, together with its history. Both passes walk the whole map, but only when it
// is full.
void AttemptLimiter::make_room(Clock::time_point now) {
    if (m_attempts.size() < m_max_keys) return;
    prune(now);
    while (m_attempts.size() >= m_max_keys) {
        auto stalest = std::min_element(m_attempts.begin(), m_attempts.end(), [](const auto& a, const auto& b) {
            return a.second.times.back() < b.second.times.back();
        });
        m_attempts.erase(stalest);
    }
}

// Checks and counts under one lock, so parallel requests cannot all slip through on the same free
// slot. A refused attempt leaves no new time behind, and therefore does not lengthen the wait.
bool AttemptLimiter::try_attempt(std::string_view key) {
    auto now = m_clock();
    std::string hashed = key_hash(key);
    std::lock_guard lock(m_mutex);
    auto it = m_attempts.find(hashed);
    if (it == m_attempts.end()) {
        // Refusing here, before the insertion, keeps empty entries out of the map; past this point
        // m_max is at least 1, so a new entry always receives its first time below.
        if (m_max == 0) return false;
        make_room(now);
        it = m_attempts.emplace(std::move(hashed), Entry{}).first;
    }
    auto& times = it->second.times;
    while (!times.empty() && now - times.front() >= m_window) times.pop_front();
    if (times.size() >= m_max) {
        if (m_first_delay.count() <= 0) return false;
        // With a limit of 5 and a first delay of 1 s, 5 recorded attempts give past = 0 and a wait
        // of 1 s, 6 give 2 s, 8 give 8 s; at 15 the 1024 s are cut to the default cap of 900 s.
        // The bound of 30 keeps the shift and the multiplication within range for such delays.
        std::size_t past = std::min<std::size_t>(times.size() - m_max, 30);
        auto wait = std::min<std::chrono::milliseconds>(m_first_delay * (std::int64_t{1} << past), m_max_delay);
        if (now - times.back() < wait) return false;
        // Bounds the memory of one key: beyond 64 attempts over the limit the oldest time makes
        // way for the new one, and the exponent is already held at 30.
        if (times.size() > m_max + 64) times.pop_front();  // the wait has long reached its top
    }
    times.push_back(now);
    return true;
}

// Attempts carry no identity, so the newest time is removed whichever request recorded it. An
// entry that becomes empty is erased to keep the rule that stored entries have at least one time.
void AttemptLimiter::forgive(std::string_view key) {
    std::lock_guard lock(m_mutex);
    auto it = m_attempts.find(key_hash(key));
    if (it == m_attempts.end()) return;
    if (!it->second.times.empty()) it->second.times.pop_back();
    if (it->second.times.empty()) m_attempts.erase(it);
}

// Moves the newest time forward rather than adding one, so the count is unchanged. Without it, the
// time spent verifying a password would be deducted from the next wait.
void AttemptLimiter::ended(std::string_view key) {
    std::lock_guard lock(m_mutex);
    auto it = m_attempts.find(key_hash(key));
    if (it != m_attempts.end() && !it->second.times.empty()) it->second.times.back() = m_clock();
}

void AttemptLimiter::clear(std::string_view key) {
    std::lock_guard lock(m_mutex);
    m_attempts.erase(key_hash(key));
}

std::size_t AttemptLimiter::size() const {
    std::lock_guard lock(m_mutex);
    return m_attempts.size();
}

std::size_t AttemptLimiter::stored_bytes() const {
    std::lock_guard lock(m_mutex);
    std::size_t bytes = 0;
    for (const auto& entry : m_attempts) bytes += entry.first.size();
    return bytes;
}

// Different spellings of one client must give one key. IPv4 addresses mapped into IPv6 take their
// last four bytes and are treated as plain IPv4, so a client counts once whichever form the socket
// reports; text that parses as neither family is used unchanged.
std::string client_address_key(std::string_view address) {
    std::string text(address);
    auto ipv4_key = [](const unsigned char* bytes) -> std::string {
        if (bytes[0] == 127) return "loopback";
        char out[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, bytes, out, sizeof out) ? out : "";
    };
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ipv4_key(reinterpret_cast<const unsigned char*>(&v4));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return ipv4_key(v6.s6_addr + 12);
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return "loopback";
        // One network, one client: its hosts pick their interface identifiers freely.
        std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
        char out[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::string(out) + "/64";
    }
    return text;
}

Result<std::string> normalize_email(const std::string& raw) {
    std::string trimmed = utf8::trim(raw);
    if (trimmed.empty()) return err("email required");
    if (trimmed.size() > max_email_bytes) return err("email is too long");
    if (!utf8::is_valid(trimmed)) return err("invalid email address");
    // Validity is checked before decoding, and these characters are refused before folding. White
    // space at the ends is already trimmed, so what is found here lies inside the address.
    for (char32_t c : utf8::decode(trimmed))
        if (is_control(c) || is_invisible(c) || utf8::is_white_space(c)) return err("invalid email address");
    std::string email = fold_case(trimmed);
    // Checked again because lower-casing can lengthen the UTF-8 form: U+023A takes two bytes, its
    // lower-case U+2C65 three.
    if (email.size() > max_email_bytes) return err("email is too long");
    auto at = email.find('@');
    if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos ||
        !valid_domain(std::string_view(email).substr(at + 1)))
        return err("invalid email address");
    return email;
}

// Only the e-mail limiter gets delays, so it slows guessing down step by step; the other two get
// zero delays and close a key until enough of its attempts leave the window.
Accounts::Accounts(Database& db, AttemptLimits limits)
    : m_db(db),
      m_email_attempts(limits.per_email, limits.window, limits.max_keys, limits.first_delay, limits.max_delay,
                       limits.clock),
      m_address_attempts(limits.per_address, limits.window, limits.max_keys, {}, {}, limits.clock),
      m_registrations(limits.registrations_per_address, limits.registration_window, limits.max_keys, {}, {},
                      limits.clock),
      m_hash_slots(hash_concurrency()) {
    if (sodium_init() < 0) std::abort();  // no safe randomness: nothing here may run
}

Result<std::string> Accounts::hash_password(const std::string& password) {
    char hash[crypto_pwhash_STRBYTES];
    // Waits for a free slot, which bounds the memory used by parallel hashes. Each path from here
    // must reach the release, or the slot is lost for the life of the object.
    m_hash_slots.acquire();
    int rc = crypto_pwhash_str_alg(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                   crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13);
    m_hash_slots.release();
    if (rc != 0) return err(messages::internal);
    return std::string(hash);
}

bool Accounts::verify_password(const std::string& hash, const std::string& password) {
    m_hash_slots.acquire();
    bool ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    m_hash_slots.release();
    return ok;
}

Result<Session> Accounts::open_session(const UserRow& user) {
    unsigned char raw[token_bytes];
    randombytes_buf(raw, sizeof raw);
    char encoded[sodium_base64_ENCODED_LEN(token_bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(encoded, sizeof encoded, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The raw bytes are wiped once encoded; the caller receives the token only in its text form.
    sodium_memzero(raw, sizeof raw);
    Session session{encoded, user};
    std::int64_t now = unix_now();
    // The last argument is the present minus the 90-day lifetime, the same expiry cutoff that
    // user_for_token computes.
    if (!m_db.insert_session(token_hash(session.token), user.id, now, now - session_lifetime.count()))
        return err(messages::internal);
    return session;
}

Result<Session> Accounts::register_user(const std::string& raw_email, const std::string& raw_name,
                                        const std::string& password, const std::string& client_address) {
    auto email = normalize_email(raw_email);
    if (!email) return err(email.error());
    std::string name = utf8::trim(raw_name);
    if (name.empty()) return err("name required");
    if (utf8::length(name) > max_name_chars)
        return err("name is too long (at most " + std::to_string(max_name_chars) + " characters)");
    auto points = utf8::decode(name);
    if (std::any_of(points.begin(), points.end(), is_control)) return err("name must not contain control characters");
    // The minimum counts characters and the maximum counts bytes: six two-byte letters satisfy the
    // first and use 12 of the 1024 bytes allowed.
    if (utf8::length(password) < min_password_chars)
        return err("password must be at least " + std::to_string(min_password_chars) + " characters");
    if (password.size() > max_password_bytes)
        return err("password is too long (at most " + std::to_string(max_password_bytes) + " bytes)");

    // Only accounts actually created count against the address.
    std::string address_key = client_address_key(client_address);
    if (!m_registrations.try_attempt(address_key)) return err(messages::too_many_attempts);
    // The slot is reserved before the work so that parallel registrations cannot exceed the limit.
    // Wrapping the steps in a lambda gives all their early returns one place where the slot is
    // handed back.
    auto created = [&]() -> Result<Session> {
        // Looking the address up first spares a costly hash when it is already taken. The results
        // are nested: an outer failure is a database error, an inner empty value means no such
        // user, or for insert_user a duplicate.
        auto existing = m_db.find_user_by_email(*email);
        if (!existing) return err(messages::internal);
        if (*existing) return err(messages::email_taken);
        auto hash = hash_password(password);
        if (!hash) return err(hash.error());
        auto user = m_db.insert_user(*email, name, *hash, unix_now());
        if (!user) return err(messages::internal);
        if (!*user) return err(messages::email_taken);  // registered meanwhile by a parallel request
        return open_session(**user);
    }();
    if (!created) m_registrations.forgive(address_key);
    return created;
}

Result<Session> Accounts::login(const std::string& raw_email, const std::string& password,
                                const std::string& client_address) {
    // No such account can exist: answer before any limiter keeps anything of it.
    if (raw_email.size() > 4 * max_email_bytes || password.size() > max_password_bytes)
        return err(messages::bad_credentials);
    std::string address_key = client_address_key(client_address);
    auto email = normalize_email(raw_email);
    // Guesses are limited per e-mail *and* address: a stranger's failures never lock the owner out elsewhere.
    std::string pair_key = (email ? *email : utf8::trim(raw_email)) + "\n" + address_key;

    if (!m_address_attempts.try_attempt(address_key)) return err(messages::too_many_attempts);
    if (!m_email_attempts.try_attempt(pair_key)) {
        // The attempt was refused before a password was looked at, so it must not use up the
        // address's allowance as well.
        m_address_attempts.forgive(address_key);
        return err(messages::too_many_attempts);
    }

    std::optional<UserRow> user;
    if (email) {
        auto found = m_db.find_user_by_email(*email);
        if (!found) {
            // A database failure says nothing about the password, so both reservations are
            // returned.
            m_email_attempts.forgive(pair_key);
            m_address_attempts.forgive(address_key);
            return err(messages::internal);
        }
        user = *found;
    }
    bool ok = false;
    if (user) {
        ok = verify_password(user->password_hash, password);
    } else {
        // The decoy is made once, on the first sign-in with an unknown e-mail, by the same
        // hash_password as real ones, so verifying against it costs the same. call_once lets
        // parallel sign-ins wait for it instead of racing on m_decoy_hash.
        std::call_once(m_decoy_once, [this] {
            unsigned char random[16];
            randombytes_buf(random, sizeof random);
            auto decoy = hash_password(std::string(reinterpret_cast<const char*>(random), sizeof random));
            m_decoy_hash = decoy ? *decoy : std::string();
        });
        if (!m_decoy_hash.empty()) verify_password(m_decoy_hash, password);
    }
    if (!ok) {
        // Only the pair limiter has waits to restart; the address attempt simply stays counted.
        m_email_attempts.ended(pair_key);  // the next wait counts from now
        return err(messages::bad_credentials);
    }

    // A successful sign-in clears the failures of this e-mail from this address and does not count against it.
    m_email_attempts.clear(pair_key);
    m_address_attempts.forgive(address_key);
    return open_session(*user);
}

Result<std::optional<UserRow>> Accounts::user_for_token(const std::string& token) {
    // An empty optional inside a success means "not signed in", while an error is kept for
    // database failures, so callers can tell the two apart.
    if (!looks_like_token(token)) return std::optional<UserRow>();
    std::int64_t now = unix_now();
    auto user = m_db.use_session(token_hash(token), now, now - session_lifetime.count(), session_touch_seconds);
    if (!user) return err(messages::internal);
    return *user;
}

Result<bool> Accounts::logout(const std::string& token) {
    if (!looks_like_token(token)) return false;
    auto removed = m_db.delete_session(token_hash(token));
    if (!removed) return err(messages::internal);
    return *removed;
}

}  // namespace sorvel::server
