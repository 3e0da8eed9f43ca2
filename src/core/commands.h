#pragma once
// The command catalogue: each command's name, argument list, kind and routine,
// and the dispatch rule that converts a page's arguments and runs the routine.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

class AppHandle;

enum class ArgType { Text, Boolean, Number, TextArray, NumberArray, U8 };

struct ArgSpec {
    std::string name;
    ArgType type;
};

/// Where a command runs. Every command states its kind: nothing that waits on
/// a disk, a device or the network may run on the main thread.
enum class CommandKind {
    Main,    ///< synchronously on the main thread: windows, and quick reads of memory
    Pool,    ///< on the worker pool, in parallel with others: network calls and long work
    Serial,  ///< on the one ordered worker, in call order: changes saved to disk
};

/// What every routine is handed. Routines reach the objects they work on
/// (settings, recorder, ...) through what they captured when registered.
struct CommandContext {
    AppHandle& app;
};

/// A routine gets the converted arguments as a JSON object holding exactly
/// the declared keys with values of the declared types. Its answer keeps the
/// order of its object members on the way to the page.
using CommandRoutine = std::function<Result<nlohmann::ordered_json>(CommandContext&, const nlohmann::json& args)>;

struct Command {
    std::vector<ArgSpec> args;
    CommandKind kind;
    CommandRoutine run;
};

class Catalogue {
public:
    void add(const std::string& name, std::vector<ArgSpec> args, CommandKind kind, CommandRoutine run);
    const Command* find(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Command> m_commands;
};

/// Checks and converts `raw_args` for `command`: answers the argument object
/// for the routine, or the argument error naming the command and the key.
Result<nlohmann::json> convert_args(const std::string& name, const Command& command, const nlohmann::json& raw_args);

/// Runs `command` with already converted arguments; an exception thrown by the
/// routine becomes an error and never escapes.
Result<nlohmann::ordered_json> run_command(const std::string& name, const Command& command, CommandContext& ctx,
                                           const nlohmann::json& args);

using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

/// The whole page call on the main thread: look up, convert, then run here
/// (Main) or on a worker (Pool, Serial), whose reply is handed back through
/// the main thread. `reply` is always called exactly once, on the main thread.
void dispatch(const Catalogue& catalogue, CommandContext& ctx, const std::string& name,
              const nlohmann::json& raw_args, Reply reply);

/// win_hide and win_minimize, on the main window.
void register_window_commands(Catalogue& catalogue);

}  // namespace sorvel
