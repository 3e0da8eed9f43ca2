/*
 * Takes a command from its name and raw JSON arguments to a reply. dispatch finds the entry in the
 * catalogue, has convert_args check the arguments against the declared specs, and then runs the
 * routine either in place or on a worker. Failures on the way, thrown exceptions included, become
 * error replies. Results computed on a worker go back through run_on_main, so reply isn't called
 * from the worker's thread.
 */
#include "core/commands.h"

#include <cmath>
#include <exception>
#include <limits>

#include "core/app_handle.h"
#include "util/worker_pool.h"

namespace sorvel {

using nlohmann::json;

void Catalogue::add(const std::string& name, std::vector<ArgSpec> args, CommandKind kind, CommandRoutine run) {
    // Adding a name again replaces the command in place. Finish registering before dispatching,
    // because queued jobs keep a pointer to the entry.
    m_commands[name] = Command{std::move(args), kind, std::move(run)};
}

const Command* Catalogue::find(const std::string& name) const {
    auto it = m_commands.find(name);
    return it == m_commands.end() ? nullptr : &it->second;
}

std::vector<std::string> Catalogue::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : m_commands) out.push_back(name);
    return out;
}

namespace {

const char* type_name(ArgType type) {
    switch (type) {
    case ArgType::Text: return "a string";
    case ArgType::Boolean: return "a boolean";
    case ArgType::Number: return "a number";
    case ArgType::TextArray: return "an array of strings";
    case ArgType::NumberArray: return "an array of numbers";
    case ArgType::U8: return "an integer from 0 to 255";
    }
    return "a value";
}

bool fits(const json& v, ArgType type) {
    switch (type) {
    case ArgType::Text: return v.is_string();
    case ArgType::Boolean: return v.is_boolean();
    case ArgType::Number: return v.is_number();
    case ArgType::TextArray:
        // An empty array fits; a single element of another type rejects the whole array.
        if (!v.is_array()) return false;
        for (const auto& e : v)
            if (!e.is_string()) return false;
        return true;
    case ArgType::NumberArray:
        if (!v.is_array()) return false;
        for (const auto& e : v)
            if (!e.is_number()) return false;
        return true;
    case ArgType::U8:
        // Each stored form of a number is compared in its own type: 200 and 200.0 fit, while 256,
        // -1 and 1.5 do not.
        if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 255;
        if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255;
        if (v.is_number_float()) {
            double d = v.get<double>();
            return std::isfinite(d) && d >= 0 && d <= 255 && std::floor(d) == d;
        }
        return false;
    }
    return false;
}

}  // namespace

Result<json> convert_args(const std::string& name, const Command& command, const json& raw_args) {
    if (!raw_args.is_null() && !raw_args.is_object())
        return err("command " + name + ": arguments must be an object");
    json out = json::object();
    for (const ArgSpec& spec : command.args) {
        // Every declared argument is required. Null stands for no arguments at all, which only a
        // command without specs accepts.
        if (raw_args.is_null() || !raw_args.contains(spec.name))
            return err("command " + name + ": missing argument `" + spec.name + "`");
        const json& value = raw_args.at(spec.name);
        if (!fits(value, spec.type))
            return err("command " + name + ": argument `" + spec.name + "` must be " + type_name(spec.type));
        // fits has already limited the value to whole numbers from 0 to 255, so the cast is exact
        // and 200.0 is passed on as 200. Arguments that no spec names are left out.
        out[spec.name] = spec.type == ArgType::U8 ? json(static_cast<std::uint8_t>(value.get<double>())) : value;
    }
    return out;
}

Result<nlohmann::ordered_json> run_command(const std::string& name, const Command& command, CommandContext& ctx,
                                           const json& args) {
    try {
        return command.run(ctx, args);
    } catch (const std::exception& e) {
        return err("command " + name + " failed: " + e.what());
    } catch (...) {
        return err("command " + name + " failed");
    }
}

void dispatch(const Catalogue& catalogue, CommandContext& ctx, const std::string& name, const json& raw_args,
              Reply reply) {
    const Command* command = catalogue.find(name);
    if (!command) {
        reply(err("command " + name + " not found"));
        return;
    }
    auto args = convert_args(name, *command, raw_args);
    if (!args) {
        reply(Error{args.error()});
        return;
    }
    if (command->kind == CommandKind::Main) {
        // Runs on the caller's thread and replies before dispatch returns, so a slow command holds
        // up the caller.
        reply(run_command(name, *command, ctx, *args));
        return;
    }
    // The catalogue and the context live for the whole process.
    AppHandle* app = &ctx.app;
    WorkerPool& workers = command->kind == CommandKind::Serial ? serial_worker() : worker_pool();
    workers.submit([name, command, ctx_ptr = &ctx, app, args = std::move(args).value(),
                          reply = std::move(reply)]() mutable {
        // Held by pointer because the closure below is not mutable: its captures are const, yet
        // the result behind the pointer can still be moved into reply.
        auto shared = std::make_shared<Result<nlohmann::ordered_json>>(run_command(name, *command, *ctx_ptr, args));
        app->run_on_main([shared, reply = std::move(reply)]() { reply(std::move(*shared)); });
    });
}

}  // namespace sorvel
