// The recording session end to end: real recognition and polishing servers on
// loopback, the shell and the two OS calls of typing replaced by recorders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/recorder.h"
#include "core/settings.h"
#include "core/commands.h"
#include "dictation/history.h"
#include "dictation/session.h"
#include "services/dashboard.h"
#include "support/loopback.h"
#include "support/temp_home.h"
#include "support/fake_app.h"
#include "support/fresh_capture.h"

namespace sorvel {
namespace {

using nlohmann::json;
using test_support::Canned;
using test_support::FakeApp;
using test_support::Loopback;
using test_support::TempHome;
using test_support::Received;
using test_support::ScopedEnv;

/// What the insertion calls were asked; one test at a time.
struct Os {
    static inline bool trusted = true;
    // While set, the typing call fails with this message and adds nothing to `typed`, so a failed
    // dictation leaves `typed` empty.
    static inline std::optional<std::string> insert_failure;
    static inline std::vector<std::string> typed;
    /// The focused field can be read back; it keeps at most `field_keeps` bytes of what was typed.
    static inline bool readable = false;
    // `npos` keeps the whole text, because `substr` cuts its count down to what the string holds.
    static inline std::size_t field_keeps = std::string::npos;
    /// The text goes as key presses (the input method commits it as text).
    static inline bool as_keys = false;
    // The members are static and outlive a fixture, so SetUp calls this before each session test.
    // Tests that loop over outcomes call it again in each pass: the read-back joins everything in
    // `typed`, and text from an earlier pass would otherwise show up in the field.
    static void reset() {
        as_keys = false;
        trusted = true;
        insert_failure.reset();
        typed.clear();
        readable = false;
        field_keeps = std::string::npos;
    }
};

/// Prepares as if the caret followed a word: the text gets its leading space.
const InsertionCalls recording_calls{
    [] { return Os::trusted; },
    [](const std::string& text) { return " " + text; },
    [](std::string_view text) -> Status {
        if (Os::insert_failure) return err(*Os::insert_failure);
        Os::typed.emplace_back(text);
        return ok_status();
    },
    [](std::size_t) -> std::optional<std::string> {
        // No value stands for a field that cannot be read, which is a different answer from an
        // empty field: the first leaves the dictation unchecked, the second means the text did not
        // arrive.
        if (!Os::readable) return std::nullopt;
        std::string field;
        for (const auto& t : Os::typed) field += t;
        // The limit counts bytes, from the start of the field. With `field_keeps` at 10, " twenty
        // characters ok" reads back as " twenty ch", so the end of the text is what goes missing.
        return field.substr(0, Os::field_keeps);
    },
    [] { return Os::as_keys; },
};

/// The objects a dictation works with, wired as the program wires them:
/// typed dictations are counted by the dashboard's usage counter.
struct Parts {
    // Declaration order matters: `dictation` is built from the two members above it and is
    // destroyed before them. Its callback captures `this`, so a Parts has to stay at the address
    // where it was built; a copy would count into the settings of the first object.
    Settings settings;
    Recorder recorder;
    Dictation dictation{recorder, settings, [this](AppHandle& app) { return record_usage(app, settings); }};
};

class Session : public ::testing::Test {
protected:
    // Runs after the fixture's members are built, so the private HOME is already in place. Without
    // a running stream, start_recording would refuse with "audio_not_ready" before reaching what
    // the tests are about.
    void SetUp() override {
        Os::reset();
        recorder.set_stream_running(true);
        test_support::keep_capture_fresh(recorder);
    }

    /// A session opened `held` ago with `samples` samples at `rate` collected.
    void held_with(std::chrono::milliseconds held, std::size_t samples, std::uint32_t rate) {
        (*dictation.session.lock())->active = true;
        (*dictation.session.lock())->started_at = std::chrono::steady_clock::now() - held;
        // The guard lives to the end of the function, so rate, samples and flag change under one
        // lock. The two session lines above each take and release their lock within the statement.
        auto capture = recorder.capture()->lock();
        (*capture)->sample_rate = rate;
        (*capture)->samples.assign(samples, 0.1f);
        (*capture)->recording = true;
    }

    /// A recognition service answering `reply`, named by SORVEL_ASR_URL.
    void recognition_answers(Canned reply) {
        // The lambda may refer to the parameter `reply`: Loopback calls it inside its constructor,
        // and the route keeps its own copy. `asr_received` is held by reference instead, so it has
        // to outlive the server, and it goes on counting when a test calls this helper again.
        asr = std::make_unique<Loopback>(
            [&](httplib::Server& s) { test_support::canned_route(s, "/transcribe", reply, asr_received); });
        // A ScopedEnv can be neither copied nor moved, hence `emplace`. On a second call it first
        // destroys the old object, which restores the earlier value, and then sets the new
        // address, so repeated calls do not stack up.
        asr_url.emplace("SORVEL_ASR_URL", asr->url("/transcribe"));
    }

    /// A polishing service answering `reply`, named by SORVEL_POLISH_URL.
    void polishing_answers(Canned reply) {
        polisher = std::make_unique<Loopback>(
            [&](httplib::Server& s) { test_support::canned_route(s, "/enhance", reply, polish_received); });
        polish_url.emplace("SORVEL_POLISH_URL", polisher->url("/enhance"));
    }

    std::uint64_t usage() { return (*settings.store().lock())->usage_total; }

    // The whole recording is sent at the release here; recognition while
    // recording has its own tests.
    ScopedEnv one_shot{"SORVEL_ASR_STREAM", "0"};
    // Declared ahead of the app and the parts, so HOME and TMPDIR already point into the fresh
    // folder when those are built, and the folder is removed after they are gone.
    TempHome dirs;
    FakeApp app;
    Parts parts;
    Settings& settings = parts.settings;
    Recorder& recorder = parts.recorder;
    Dictation& dictation = parts.dictation;
    // Members are destroyed from the bottom up: first the address variables are restored, then the
    // servers stop and join their threads, and these records go after that. Placed below the
    // servers, they would be gone while a handler could still write to them.
    Received asr_received, polish_received;
    std::unique_ptr<Loopback> asr, polisher;
    std::optional<ScopedEnv> asr_url, polish_url;
};

// 4800 samples at 48000 Hz are 100 ms, too little to recognise. Because the hold was short as
// well, the result carries no error and the app gets no event; the same lack of audio after a long
// hold is reported, as the next test shows.
TEST_F(Session, ShortTapIsSkippedQuietly) {
    recognition_answers({200, R"({"text":"never"})"});
    held_with(std::chrono::milliseconds(300), 4800, 48000);  // 0.1 s of audio

    auto summary = finish_recording(app, dictation, recording_calls);

    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_GE(summary->duration_ms, 300u);
    EXPECT_LT(summary->duration_ms, 400u);
    // The hold is measured against the steady clock, so the real value is 300 ms plus the time the
    // test took. It is pinned here to let the whole JSON be compared as text, which also fixes the
    // order of the keys.
    summary->duration_ms = 300;
    EXPECT_EQ(summary_json(*summary).dump(), R"({"duration_ms":300,"audio_ms":100,"text":""})");
    EXPECT_TRUE(app.events.empty());
    EXPECT_EQ(asr_received.count(), 0u);
    EXPECT_EQ(dirs.count_log("finish_recording skipped: captured audio too short"), 1u);
    EXPECT_FALSE((*recorder.capture()->lock())->recording);
    EXPECT_FALSE((*dictation.session.lock())->active);
}

TEST_F(Session, LongHoldWithoutAudioMeansTheMicrophoneIsNotReady) {
    recognition_answers({200, R"({"text":"never"})"});
    // No samples and a rate of 0, as when no block has arrived yet: the audio length has to come
    // out as 0 although there is no rate to divide by.
    held_with(std::chrono::seconds(1), 0, 0);

    auto summary = finish_recording(app, dictation, recording_calls);

    ASSERT_TRUE(summary.ok());
    json out = json::parse(summary_json(*summary).dump());
    EXPECT_EQ(out["audio_ms"], 0);
    EXPECT_EQ(out["text"], "");
    EXPECT_EQ(out["asr_error"], "audio_too_short");
    EXPECT_FALSE(out.contains("insert_error"));
    EXPECT_EQ(app.payloads("audio-not-ready"), std::vector<json>{json(nullptr)});
    EXPECT_EQ(asr_received.count(), 0u);
    EXPECT_EQ(dirs.count_log("finish_recording skipped: captured audio too short (mic not ready?)"), 1u);
}

TEST_F(Session, AFifthOfASecondIsEnoughAndOneSampleLessIsNot) {
    struct Case {
        std::size_t samples;
        std::size_t requests;
        std::optional<std::string> asr_error;
    };
    // At 16000 Hz, 3200 samples are exactly 200 ms and pass; 3199 fall one sample short and no
    // request is made. Both cases are held for a full second, so the short one gives
    // "audio_too_short" and not the quiet skip of a tap.
    for (const Case& c : {Case{3200, 1, std::nullopt}, Case{3199, 0, std::string("audio_too_short")}}) {
        Received received;
        Loopback server([&](httplib::Server& s) {
            test_support::canned_route(s, "/transcribe", {200, R"({"text":"ok"})"}, received);
        });
        // Declared after the server, so at the end of each pass the variable is restored first,
        // then the server stops, then `received` goes.
        ScopedEnv url("SORVEL_ASR_URL", server.url("/transcribe"));
        (*settings.store().lock())->polish = false;
        held_with(std::chrono::seconds(1), c.samples, 16000);

        auto summary = finish_recording(app, dictation, recording_calls);

        ASSERT_TRUE(summary.ok());
        EXPECT_EQ(received.count(), c.requests) << c.samples;
        EXPECT_EQ(summary->asr_error, c.asr_error) << c.samples;
    }
}

// The spaces around the recognised text are trimmed before the typing call's own leading space is
// added. Without the trim, two spaces would be typed and the summary would carry the outer ones.
TEST_F(Session, RecognisedTextIsTypedCountedAndAnswered) {
    recognition_answers({200, R"({"text":" hello world "})"});
    (*settings.store().lock())->polish = false;
    held_with(std::chrono::milliseconds(1500), 24000, 16000);

    auto summary = finish_recording(app, dictation, recording_calls);

    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary->audio_ms, 1500u);
    EXPECT_EQ(summary->text, "hello world") << "without the leading space added for typing";
    EXPECT_FALSE(summary->asr_error);
    EXPECT_FALSE(summary->insert_error);
    EXPECT_EQ(Os::typed, std::vector<std::string>{" hello world"});
    EXPECT_EQ(usage(), 1u);
    auto updates = app.payloads("usage-updated");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["usageTotal"], 1);
    EXPECT_EQ(asr_received.count(), 1u);
    // The body is 48044 bytes: 44 fixed ones and two for each of the 24000 samples, so a lost or
    // doubled sample would change the size.
    EXPECT_EQ(asr_received.requests[0].body.size(), 44u + 2 * 24000) << "the whole recording is sent";
    EXPECT_TRUE((*recorder.capture()->lock())->samples.empty()) << "the samples left the capture state";
}

TEST_F(Session, TwoDictationsRaiseTheCountByExactlyTwo) {
    recognition_answers({200, R"({"text":"again"})"});
    (*settings.store().lock())->polish = false;
    for (int i = 0; i < 2; ++i) {
        // finish_recording closes the session and takes the samples away, so each dictation needs
        // a newly opened one.
        held_with(std::chrono::seconds(1), 16000, 16000);
        ASSERT_TRUE(finish_recording(app, dictation, recording_calls).ok());
    }
    EXPECT_EQ(usage(), 2u);
    auto updates = app.payloads("usage-updated");
    ASSERT_EQ(updates.size(), 2u);
    // The event carries the running total and not the increase: 1 after the first dictation, 2
    // after the second.
    EXPECT_EQ(updates[0]["usageTotal"], 1);
    EXPECT_EQ(updates[1]["usageTotal"], 2);
}

// Recognition still runs, and its text stays in the summary although nothing may be typed. The
// summary is a success whose `insert_error` tells the front end what went wrong, so a caller that
// checks just `ok()` would miss it.
TEST_F(Session, AccessibilityNotGrantedTypesNothingAndCountsNothing) {
    recognition_answers({200, R"({"text":"secret words"})"});
    (*settings.store().lock())->polish = false;
    Os::trusted = false;
    held_with(std::chrono::seconds(1), 16000, 16000);

    auto summary = finish_recording(app, dictation, recording_calls);

    ASSERT_TRUE(summary.ok());
    // The measured hold time differs from run to run, so it is taken from the summary itself;
    // everything else is compared literally.
    EXPECT_EQ(summary_json(*summary).dump(),
              R"({"duration_ms":)" + std::to_string(summary->duration_ms) +
                  R"(,"audio_ms":1000,"text":"secret words","insert_error":"accessibility","reason":"not_allowed"})");
    EXPECT_EQ(app.payloads("insert-blocked"), std::vector<json>{json("accessibility")});
    EXPECT_TRUE(Os::typed.empty());
    EXPECT_EQ(usage(), 0u);
    EXPECT_TRUE(app.payloads("usage-updated").empty());
}

TEST_F(Session, FailedTypingIsReportedAndNotCounted) {
    recognition_answers({200, R"({"text":"words"})"});
    (*settings.store().lock())->polish = false;
    Os::insert_failure = "cannot open the X display";
    held_with(std::chrono::seconds(1), 16000, 16000);

    auto summary = finish_recording(app, dictation, recording_calls);

    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->insert_error, "cannot open the X display");
    EXPECT_EQ(summary->text, "words") << "the text is kept for the user";
    EXPECT_EQ(app.payloads("insert-blocked"), std::vector<json>{json("cannot open the X display")});
    EXPECT_EQ(usage(), 0u);
    EXPECT_EQ(dirs.count_log("insert failed: cannot open the X display"), 1u);
}

TEST_F(Session, RecognitionFailuresTravelInTheSummaryAndAnEvent) {
    struct Case {
        Canned reply;
        std::string error;
    };
    // The first case joins the HTTP status with the `detail` field of the reply. The second is a
    // successful reply of nothing but white space, which counts as empty once trimmed and gets its
    // own error.
    for (const Case& c : {Case{{422, R"({"detail":"too noisy"})"}, "remote ASR HTTP 422: too noisy"},
                          Case{{200, R"({"text":"  \n "})"}, "empty_transcript"}}) {
        // A separate recorder of events for each case, so that exactly one "asr-error" can be
        // expected. The log is shared by both cases and is therefore checked after the loop.
        FakeApp events;
        Received received;
        Loopback server([&](httplib::Server& s) { test_support::canned_route(s, "/transcribe", c.reply, received); });
        ScopedEnv url("SORVEL_ASR_URL", server.url("/transcribe"));
        held_with(std::chrono::seconds(1), 16000, 16000);

        auto summary = finish_recording(events, dictation, recording_calls);

        ASSERT_TRUE(summary.ok());
        EXPECT_EQ(summary->text, "");
        EXPECT_EQ(summary->asr_error, c.error);
        EXPECT_EQ(events.payloads("asr-error"), std::vector<json>{json(c.error)});
        EXPECT_TRUE(Os::typed.empty());
    }
    EXPECT_EQ(dirs.count_log("finish_recording ASR failed: remote ASR HTTP 422: too noisy"), 1u);
    EXPECT_EQ(dirs.count_log("finish_recording: ASR returned empty transcript"), 1u);
}

// Every outcome is kept in the history with its words (or its recording)
// and its status, and the summary names the reason the HUD says.
TEST_F(Session, EachOutcomeIsKeptInTheHistoryWithItsReason) {
    settings.open(dirs.home() / ".config/app.sorvel.desktop/store.json");
    (*settings.store().lock())->polish = false;
    History history(settings);
    // This points at a local that is destroyed before the fixture's dictation, so no recording may
    // be finished after the test body ends. The other session tests leave it unset, and finishing
    // works there too.
    dictation.history = &history;
    // In the table, the audio is kept where recognition gave no words, and dropped where there is
    // text to keep. The two `not_typed` rows fail in the same call with different messages, and
    // their reasons differ accordingly: "not_typed" and "layout".
    struct Case {
        std::optional<Canned> reply;  ///< none: nothing listens on loopback
        std::optional<std::string> insert_failure;
        bool readable;
        HistoryStatus status;
        std::string text;
        std::optional<std::string> reason;
        bool recording;
    } cases[] = {
        {Canned{200, R"({"text":"kept words"})"}, std::nullopt, false, HistoryStatus::typed, "kept words", std::nullopt, false},
        {Canned{200, R"({"text":"read back"})"}, std::nullopt, true, HistoryStatus::checked, "read back", std::nullopt, false},
        {Canned{200, R"({"text":"not typed"})"}, "no way of typing suits the focused window", false, HistoryStatus::not_typed,
         "not typed", "not_typed", false},
        {Canned{200, R"({"text":"Привет"})"}, "characters outside the keyboard layout: \"П\"", false,
         HistoryStatus::not_typed, "Привет", "layout", false},
        {Canned{503, R"({"detail":"busy"})"}, std::nullopt, false, HistoryStatus::recognition_failed, "", "recognition_failed", true},
        {Canned{200, R"({"text":""})"}, std::nullopt, false, HistoryStatus::recognition_failed, "", "nothing_heard", true},
        {std::nullopt, std::nullopt, false, HistoryStatus::recognition_failed, "", "service_unreachable", true},
    };
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        // The reset has to come before the two assignments below, as it would clear them.
        Os::reset();
        Os::insert_failure = c.insert_failure;
        Os::readable = c.readable;
        Received received;
        std::unique_ptr<Loopback> server;
        if (c.reply) {
            server = std::make_unique<Loopback>(
                [&](httplib::Server& s) { test_support::canned_route(s, "/transcribe", *c.reply, received); });
        }
        // Without a server the address names a port that was just closed, so the connection is
        // refused. That gives "service_unreachable", while a 503 from a running server gives
        // "recognition_failed".
        ScopedEnv url("SORVEL_ASR_URL", server ? server->url("/transcribe") : test_support::unreachable_url("/transcribe"));
        held_with(std::chrono::seconds(1), 16000, 16000);

        auto summary = finish_recording(app, dictation, recording_calls);

        ASSERT_TRUE(summary.ok());
        EXPECT_EQ(summary->reason, c.reason) << c.text;
        // Ids start at 1 and rise by one for each outcome, failed ones included. `nth(1)` is the
        // newest entry, so it has to carry the id that the summary has just named.
        EXPECT_EQ(summary->history_id, ++id) << c.text;
        auto kept = history.nth(1);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->id, id);
        EXPECT_EQ(kept->status, c.status) << c.text;
        EXPECT_EQ(kept->text, c.text);
        EXPECT_EQ(history.recording_of(*kept).has_value(), c.recording) << c.text;
    }
    EXPECT_EQ(app.payloads("history-changed").size(), std::size(cases));
    // A tap is no dictation: nothing kept.
    held_with(std::chrono::milliseconds(100), 100, 16000);
    ASSERT_TRUE(finish_recording(app, dictation, recording_calls).ok());
    // The tap, 100 samples or about 6 ms of audio, leaves the number of entries as it was after
    // the loop.
    EXPECT_EQ(history.entries().size(), std::size(cases));
}

// Typed is not arrived: a field that keeps only part of the text makes the
// dictation an insertion error, kept and not counted.
TEST_F(Session, AFieldThatDoesNotHoldTheTextTypedIsAnInsertionError) {
    recognition_answers({200, R"({"text":"twenty characters ok"})"});
    (*settings.store().lock())->polish = false;
    Os::readable = true;
    // The typed text has 21 characters with its leading space, and the field keeps the first 10.
    // The log line below counts those 21, while the summary holds the 20 characters without the
    // space.
    Os::field_keeps = 10;
    held_with(std::chrono::seconds(1), 16000, 16000);

    auto summary = finish_recording(app, dictation, recording_calls);

    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->insert_error, "the field does not hold the text typed");
    EXPECT_EQ(summary->reason, "not_typed");
    EXPECT_EQ(summary->text, "twenty characters ok");
    EXPECT_EQ(usage(), 0u);
    EXPECT_EQ(dirs.count_log("insert failed: the field does not hold the 21 chars typed"), 1u);
}

// Some applications drop a character beyond U+FFFF that comes as a key. Where the field
// cannot be read back, the HUD says to check it; not where it was committed as text or read.
TEST_F(Session, AnEmojiTypedAsAKeyWhereTheFieldCannotBeReadIsToBeChecked) {
    (*settings.store().lock())->polish = false;
    // The notice needs three things at once: the text went as keys, the field cannot be read, and
    // a character lies beyond U+FFFF. Each of the last three rows lacks one of them. The letters é
    // and ё take two bytes in UTF-8 but lie far below that limit.
    struct Case {
        const char* text;
        bool as_keys, readable;
        std::optional<std::string> notice;
    } cases[] = {
        {"smile 😀", true, false, "check_emoji"},
        {"smile 😀", false, false, std::nullopt},
        {"smile 😀", true, true, std::nullopt},
        {"no emoji é ё", true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        Os::reset();
        Os::as_keys = c.as_keys;
        Os::readable = c.readable;
        // Building the JSON from the text takes care of the escaping. Each pass starts a new
        // server, and the old one stops when it is replaced.
        recognition_answers({200, nlohmann::json{{"text", c.text}}.dump()});
        held_with(std::chrono::seconds(1), 16000, 16000);

        auto summary = finish_recording(app, dictation, recording_calls);

        ASSERT_TRUE(summary.ok());
        EXPECT_FALSE(summary->insert_error) << c.text;
        EXPECT_EQ(summary->notice, c.notice) << c.text << (c.as_keys ? " as keys" : "") << (c.readable ? " read back" : "");
        EXPECT_EQ(summary_json(*summary).value("notice", ""), c.notice.value_or("")) << c.text;
    }
    // The eight characters are the space, "smile", another space and the emoji; in bytes it would
    // be eleven. The line appears once, for the first row.
    EXPECT_EQ(dirs.count_log("inserted 8 chars (not checked: no text field of another application can be read; a "
                             "character beyond U+FFFF went as a key, which some applications drop)"),
              1u);
}

TEST(FieldCheck, TheFieldMustEndWithTheTextAsKeysTypeIt) {
    // Static, so that the lambda below can use them without a capture and still convert to a plain
    // function pointer.
    static std::vector<std::optional<std::string>> answers;
    static std::size_t asked = 0;
    auto read = [](std::size_t) -> std::optional<std::string> {
        // The last answer repeats however often the field is read. "late" is found at the third
        // read, after "" and "la", whereas {"hel"} gives the same partial text each time.
        const std::size_t i = std::min(asked++, answers.size() - 1);
        return answers[i];
    };
    struct Case {
        std::string typed;
        std::vector<std::optional<std::string>> answers;
        // Three results: true when the field ends with the text, false when it was readable but
        // did not come to hold it, and no value when there was nothing to read. One successful
        // read is enough to turn a later failure to read into false.
        std::optional<bool> held;
    } cases[] = {
        {"hello", {"say hello"}, true},
        {"a\tb\r\nc", {"a b\nc"}, true},               // a tab typed as a space, CR LF as a line break
        {"late", {"", "la", "late"}, true},                // the application takes the keys in its time
        {"Привет 😀", {"x Привет 😀"}, true},
        {"hello", {"hel"}, false},                         // a field that keeps part of it
        {"hello", {std::nullopt}, std::nullopt},           // nothing to read: not checked
        {"hello", {"", std::nullopt}, false},              // readable, then gone without the text
    };
    for (const Case& c : cases) {
        answers = c.answers;
        // Without this, the next case would start at its last answer and skip the ones before it.
        asked = 0;
        EXPECT_EQ(field_holds(c.typed, read, 4, std::chrono::milliseconds(1)), c.held) << c.typed;
    }
    EXPECT_EQ(field_holds("x", nullptr), std::nullopt);
}

TEST_F(Session, PolishingOffMakesNoPolishingRequest) {
    recognition_answers({200, R"({"text":"raw words here"})"});
    // The service is up and would answer, so an unwanted request would show both in the count and
    // as "Polished." in the text.
    polishing_answers({200, R"({"text":"Polished."})"});
    (*settings.store().lock())->polish = false;
    held_with(std::chrono::seconds(1), 16000, 16000);

    auto summary = finish_recording(app, dictation, recording_calls);

    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(polish_received.count(), 0u);
    EXPECT_EQ(summary->text, "raw words here");
    EXPECT_EQ(Os::typed, std::vector<std::string>{" raw words here"});
}

// The polish setting is not touched here, so the test relies on it being on by default. The body
// is compared as text; its keys stand in alphabetical order, as nlohmann::json writes them.
TEST_F(Session, PolishingOnSendsTheLanguageAndTheDictionary) {
    recognition_answers({200, R"({"text":"привет sorvel"})"});
    polishing_answers({200, R"({"text":"Привет, Sorvel."})"});
    (*settings.store().lock())->dictionary = {"Sorvel"};
    held_with(std::chrono::seconds(1), 16000, 16000);

    auto summary = finish_recording(app, dictation, recording_calls);

    ASSERT_TRUE(summary.ok());
    ASSERT_EQ(polish_received.count(), 1u);
    EXPECT_EQ(polish_received.requests[0].body, R"({"dictionary":["Sorvel"],"lang":"ru","text":"привет sorvel"})");
    EXPECT_EQ(summary->text, "Привет, Sorvel.");
    EXPECT_EQ(Os::typed, std::vector<std::string>{" Привет, Sorvel."});
}

TEST_F(Session, PoisonedStoreAtCountingFailsAfterTyping) {
    recognition_answers({200, R"({"text":"typed anyway"})"});
    (*settings.store().lock())->polish = false;
    // Poisoned after the polish flag is written, because that write goes through the same lock.
    // Counting comes after typing, so the command fails although the words have already reached
    // the field; running it again on such an error could type them twice.
    settings.store().poison();
    held_with(std::chrono::seconds(1), 16000, 16000);

    auto summary = finish_recording(app, dictation, recording_calls);

    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error(), "store lock poisoned");
    EXPECT_EQ(Os::typed, std::vector<std::string>{" typed anyway"});
}

TEST_F(Session, FinishWithoutStartIsQuietlySkipped) {
    auto summary = finish_recording(app, dictation, recording_calls);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary_json(*summary).dump(), R"({"duration_ms":0,"audio_ms":0,"text":""})");
    EXPECT_TRUE(app.events.empty());
}

TEST_F(Session, StartSeedsThePreRollAndCancelDropsEverything) {
    {
        // The inner block releases the capture lock before start_recording, which has to change
        // the same state.
        auto capture = recorder.capture()->lock();
        (*capture)->sample_rate = 48000;
        (*capture)->pre_roll.assign(21600, 0.5f);
        (*capture)->samples.assign(7, 0.9f);  // left over from before: discarded
    }
    ASSERT_TRUE(start_recording(app, dictation).ok());
    {
        auto capture = recorder.capture()->lock();
        EXPECT_TRUE((*capture)->recording);
        // The recording starts as a copy of the pre-roll, and the seven old samples are replaced,
        // not added to. At 48000 Hz, 21600 samples are the 450 ms named in the log line.
        EXPECT_EQ((*capture)->samples, std::vector<float>(21600, 0.5f));
    }
    EXPECT_TRUE((*dictation.session.lock())->active);
    EXPECT_EQ(dirs.count_log("start_recording pre_roll_ms=450"), 1u);

    ASSERT_TRUE(cancel_recording(dictation).ok());
    EXPECT_FALSE((*dictation.session.lock())->active);
    EXPECT_FALSE((*dictation.session.lock())->started_at);
    EXPECT_FALSE((*recorder.capture()->lock())->recording);
    EXPECT_TRUE((*recorder.capture()->lock())->samples.empty());
    EXPECT_TRUE(app.events.empty());
}

TEST_F(Session, StartWhileTheMonitorIsNotRunningIsRefused) {
    recorder.set_stream_running(false);
    // The second call shows that a refusal leaves nothing behind: it fails in the same way and
    // sends its event again.
    for (int call = 1; call <= 2; ++call) {
        auto started = start_recording(app, dictation);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), "audio_not_ready");
        EXPECT_EQ(app.payloads("audio-not-ready").size(), static_cast<std::size_t>(call));
    }
    EXPECT_FALSE((*dictation.session.lock())->active);
    EXPECT_EQ(dirs.count_log("start_recording blocked \u2014 audio monitor not ready"), 2u);
}

TEST_F(Session, PoisonedLocksFailTheCommands) {
    (*recorder.capture()->lock())->sample_rate = 16000;
    {
        // A separate set of parts, so that the poisoned session lock does not hide the capture
        // lock tested below on the fixture's own objects. The stream, freshness and rate are set
        // up so that the refusal comes from the lock and not from audio that is not ready.
        Parts poisoned;
        poisoned.recorder.set_stream_running(true);
        test_support::keep_capture_fresh(poisoned.recorder);
        (*poisoned.recorder.capture()->lock())->sample_rate = 16000;
        poisoned.dictation.session.poison();
        EXPECT_EQ(start_recording(app, poisoned.dictation).error(), "session lock poisoned");
        EXPECT_EQ(cancel_recording(poisoned.dictation).error(), "session lock poisoned");
        EXPECT_EQ(finish_recording(app, poisoned.dictation, recording_calls).error(), "session lock poisoned");
    }
    {
        // audio_capture_ready answers false for a poisoned capture lock, so only
        // cancel and finish reach it.
        recorder.capture()->poison();
        EXPECT_EQ(cancel_recording(dictation).error(), "audio lock poisoned");
        // No session is open here, yet the result is an error and not the empty summary of a
        // finish without a start: the capture lock is taken in that case too.
        EXPECT_EQ(finish_recording(app, dictation, recording_calls).error(), "audio lock poisoned");
    }
}

TEST(DictationCommands, AreRegisteredWithTheirKindsAndArguments) {
    Parts parts;
    Catalogue catalogue;
    register_dictation_commands(catalogue, parts.dictation);
    // The lookups below use the result of `find` directly, so a missing name has to end the test
    // here.
    for (const char* name : {"start_recording", "cancel_recording", "finish_recording", "insert_text"})
        ASSERT_NE(catalogue.find(name), nullptr) << name;
    EXPECT_EQ(catalogue.find("finish_recording")->kind, CommandKind::Pool);
    EXPECT_EQ(catalogue.find("start_recording")->kind, CommandKind::Main);
    EXPECT_EQ(catalogue.find("insert_text")->kind, CommandKind::Pool);
    ASSERT_EQ(catalogue.find("insert_text")->args.size(), 1u);
    EXPECT_EQ(catalogue.find("insert_text")->args[0].name, "text");
    EXPECT_EQ(catalogue.find("insert_text")->args[0].type, ArgType::Text);
}

// The command runs without the recording calls of the session tests, so the refusal has to come
// before any typing call is reached.
TEST(DictationCommands, InsertTextRefusesTextsOverTheLimitBeforeTyping) {
    Parts parts;
    Catalogue catalogue;
    register_dictation_commands(catalogue, parts.dictation);
    test_support::FakeApp app;
    CommandContext ctx{app};
    // Multi-byte characters: the limit counts characters, not bytes.
    std::string text;
    // The `<=` makes the text one character longer than the limit: 100001 characters, or 200002
    // bytes in UTF-8. The error has to name the first number.
    for (std::size_t i = 0; i <= max_insert_chars; ++i) text += "\u0436";
    auto result = run_command("insert_text", *catalogue.find("insert_text"), ctx, json{{"text", text}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "text too long to type: 100001 characters (at most 100000)");
}

}  // namespace
}  // namespace sorvel
