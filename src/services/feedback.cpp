/*
 * Takes the user's rating and passes it on in three steps: a line in a local file, a request to
 * the feedback server, and the time of the submission in the Store. The first two are best effort,
 * and their failures are not reported. The Status tells only whether the Store could be read and
 * changed. feedback_dismiss does just the last step, setting the time from which feedback_due
 * counts.
 */
#include "services/feedback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "core/settings.h"
#include "core/log.h"
#include "build_config.h"
#include "util/clock.h"
#include "services/dashboard.h"
#include "util/json_text.h"
#include "util/env.h"
#include "util/http.h"
#include "util/utf8.h"

namespace sorvel {

namespace {

// Appends `line` to `path` in one write, creating the file. What users wrote
// about the program is theirs: the file is readable by them alone (an older
// one made wider is narrowed).
void append_line(const std::filesystem::path& path, const std::string& line) {
    // The mode takes effect only when open creates the file, hence the check of an existing one
    // below. O_APPEND puts each write at the current end.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    // 077 covers the group and other bits: a file of mode 0644 gives 044 and is narrowed to 0600.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) ::fchmod(fd, 0600);
    const char* data = line.data();
    std::size_t left = line.size();
    // write may take only part of the line, so the loop goes on from where it stopped. An
    // interrupted call is repeated; another failure ends the attempt silently.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::optional<std::filesystem::path> feedback_file(Settings& settings) {
    auto dir = settings.folder();
    // Without a folder there is no local copy, and the submission carries on.
    if (!dir || dir->empty()) return std::nullopt;
    return *dir / "feedback.jsonl";
}

}  // namespace

// An empty list gives [], and the items a"b and c give ["a\"b", "c"].
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out.push_back('"');
        for (char32_t c : utf8::decode(items[i])) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    utf8::append(out, c);
                }
            }
        }
        out.push_back('"');
    }
    out += "]";
    return out;
}

Status submit_feedback(Settings& settings, std::uint8_t rating, const std::vector<std::string>& tags,
                       const std::string& comment) {
    std::optional<UserRec> user;
    {
        auto guard = settings.store().lock();
        if (!guard) return err("store lock poisoned");
        // The user is copied so that the lock is released at the end of this block and not held
        // while the request waits on the network.
        user = (*guard)->user;
    }

    nlohmann::ordered_json record;
    record["rating"] = rating;
    record["tags"] = tags;
    record["comment"] = utf8::trim(comment);
    // Signed out, email and user_id are present as null, so records have the same members either
    // way.
    record["email"] = user ? nlohmann::ordered_json(user->email) : nlohmann::ordered_json(nullptr);
    record["user_id"] = user ? nlohmann::ordered_json(user->id) : nlohmann::ordered_json(nullptr);
    record["app"] = "sorvel-desktop";
    record["version"] = build::version;
    record["at"] = now_unix_seconds();
    std::string text = compact_json(record);

    if (auto path = feedback_file(settings)) {
        // On a first run nothing may have created the configuration folder yet.
        std::error_code ec;
        // An error here is ignored: append_line then fails to open the file and returns.
        std::filesystem::create_directories(path->parent_path(), ec);
        append_line(*path, text + "\n");
    }

    http::Request request =
        http::post_json(env_or("SORVEL_FEEDBACK_URL", build::default_feedback_url), record, std::chrono::seconds(10));
    request.headers.emplace_back("X-App-Key", env_or("SORVEL_APP_API_KEY", build::default_app_api_key));
    (void)http::send(request);  // the outcome is deliberately not examined

    // Runs whatever became of the request, so the next feedback_due waits seven days even when the
    // server was out of reach.
    auto saved = change_quietly(settings, [](Store& store) {
        store.feedback_last_at = now_unix_seconds();
        store.feedback_submitted = true;
    });
    if (!saved) return saved;
    // Only the rating and tags are logged, not the comment or the user.
    log_event("feedback rating=" + std::to_string(rating) + " tags=" + quoted_list(tags));
    return ok_status();
}

Status feedback_dismiss(Settings& settings) {
    // feedback_submitted is left alone, so dismissing postpones the sheet without counting as a
    // submission.
    return change_quietly(settings, [](Store& store) { store.feedback_last_at = now_unix_seconds(); });
}

}  // namespace sorvel
