/*
 * Finds an invocation's command in one static table, reads its arguments through Args, runs the
 * entry's handler and settles the reply with the resulting Answer. Direct entries go through these
 * steps inside dispatch_command, while task entries go through the same steps later in a posted
 * closure that owns the arguments and a share of the reply. Handlers stop at the first argument or
 * state lookup that fails, so a command body runs only with a complete set of typed values. The
 * answer and to_value helpers turn typed results and errors into JSON, and command_table exposes
 * the descriptive half of the same table.
 */
#include "app/commands/dispatcher.h"

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>

#include "app/commands/commands.h"
#include "app/shell/state.h"

namespace zorv_cli_lib::dispatch {

namespace {

using Json = base::ordered_json;
// The answer of one invocation: the result value, or the rejection value.
using Answer = base::Result<Json, Json>;

// The arguments of one invocation as the bodies' parameters: each read names the command and
// the argument when it fails.
class Args {
 public:
  // Copies nothing: the shell, the name's characters and the JSON object must all outlive this
  // reader. The dispatcher meets that by building it as a local beside the handler call, with the
  // name taken from the static table.
  Args(shell::Shell& app, std::string_view command, const Json& object)
      : m_app(app), m_command(command), m_object(object) {}

  // Looked up anew for each invocation, so a command sent before the state is registered is
  // rejected, and a later one can succeed. The returned pointer shares ownership with the caller.
  base::Result<std::shared_ptr<AppState>, Json> state() const {
    auto state = m_app.try_state<AppState>();
    if (!state) return base::fail(Json(fmt::format(kStateMissingText, m_command)));
    return state;
  }
  // A missing key, a null, a value of another type and arguments that are no object all end in the
  // same rejection text. An empty string passes, so any rule about content is left to the command
  // body.
  base::Result<std::string, Json> string(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr || !value->is_string()) return base::fail(unreadable(name));
    return value->get<std::string>();
  }
  // Nothing is converted: the string "yes", the number 1 and null are refused just like a missing
  // key.
  base::Result<bool, Json> boolean(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr || !value->is_boolean()) return base::fail(unreadable(name));
    return value->get<bool>();
  }
  // One of `values`, compared exactly with their JSON texts; anything else is refused with
  // the shell's own text listing the accepted texts.
  template <typename T>
  base::Result<T, Json> choice(std::string_view name, std::initializer_list<T> values) const {
    // A missing or non-string value leaves here with the unreadable text, so the list below is
    // compared only with a string that was really sent.
    std::string text = TRY(string(name));
    std::string accepted;
    // The accepted texts are gathered during the search and are complete only when nothing
    // matched, the one case that uses them. For "proxy" against kTun and kSystemProxy the list
    // grows from "tun" to "tun、system_proxy"; the separator goes in only once the list has
    // content.
    for (T value : values) {
      if (models::to_text(value) == text) return value;
      if (!accepted.empty()) accepted += kAcceptedSeparator;
      accepted += models::to_text(value);
    }
    return base::fail(Json(fmt::format(kArgValueText, m_command, name, text, accepted)));
  }
  shell::Shell& app() const { return m_app; }

 private:
  // Arguments that are no object count as having no keys instead of being refused outright, so a
  // command that reads none still runs when sent an array. The returned pointer refers into
  // m_object and is valid only as long as that object.
  const Json* find(std::string_view name) const {
    if (!m_object.is_object()) return nullptr;
    auto it = m_object.find(std::string(name));
    return it == m_object.end() ? nullptr : &*it;
  }
  Json unreadable(std::string_view name) const {
    return Json(fmt::format(kArgUnreadableText, m_command, name));
  }

  shell::Shell& m_app;
  std::string_view m_command;
  const Json& m_object;
};

// --- encoding of results ---

Json to_value(const Json& value) { return value; }
Json to_value(const models::Profile& profile) { return models::to_json(profile); }
Json to_value(const models::ProfileDetail& detail) { return models::to_json(detail); }
Json to_value(const connection::ConnectionSnapshot& snapshot) { return snapshot.to_json(); }
Json to_value(const speed::NodeDelay& delay) { return delay.to_json(); }
Json to_value(const std::string& text) { return Json(text); }
template <typename T>
Json to_value(const std::optional<T>& value) {
  // An empty optional becomes null, which is how a query that finds nothing still resolves. The
  // element's overload has to be declared above this template, because argument-dependent lookup
  // for a models type does not search this namespace.
  return value ? to_value(*value) : Json(nullptr);
}
template <typename T>
Json to_value(const std::vector<T>& values) {
  // Starting from an explicit array makes an empty list encode as [] and not as null.
  Json array = Json::array();
  for (const auto& value : values) array.push_back(to_value(value));
  return array;
}

// Maps a body's outcome to an Answer: an error becomes its JSON record, a value goes through the
// to_value overload for its type. A command returning a new type needs such an overload before it
// can be added to the table.
template <typename T>
Answer answer(AppResult<T> result) {
  if (!result) return base::fail(result.error().to_json());
  // A void result has nothing to dereference, so this branch has to be chosen at compile time;
  // success is then reported as null.
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return to_value(*result);
  }
}

// For bodies whose error is bare text: the rejection is a JSON string, where answer would give a
// record.
Answer answer_plain(base::Result<void, std::string> result) {
  if (!result) return base::fail(Json(result.error()));
  return Json(nullptr);
}

using Handler = Answer (*)(const Args&);

// The dispatcher reads only the name and run kind from info. The argument list there is
// descriptive, and the handler names its arguments itself, so a change to one has to be made in
// the other too.
struct Entry {
  CommandInfo info;
  Handler handler;
};

// Leaves the enclosing handler with the rejection when a read fails, so the reads after it and the
// command body are skipped.
#define ARG(...) TRY(__VA_ARGS__)

// Built on the first call, with initialisation that is safe across threads, and constant
// afterwards. Posted tasks depend on this: they keep a reference to an entry after
// dispatch_command has returned.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      {{"app_info", RunKind::kDirect, {}},
       [](const Args&) -> Answer { return settings::app_info(); }},
      {{"app_update_status", RunKind::kDirect, {}},
       [](const Args& a) -> Answer { return answer(update::app_update_status(a.app())); }},
      {{"app_update_check", RunKind::kTask, {"manual"}},
       [](const Args& a) -> Answer {
         bool manual = ARG(a.boolean("manual"));
         return answer(update::app_update_check(a.app(), manual));
       }},
      {{"app_update_install", RunKind::kTask, {}},
       [](const Args& a) -> Answer { return answer_plain(update::app_update_install(a.app())); }},
      {{"profiles_list", RunKind::kDirect, {}},
       [](const Args& a) -> Answer {
         // The local pointer keeps the state alive while the body works on a plain reference to
         // it. State is read before the arguments, so when both are missing the caller hears about
         // the state.
         auto state = ARG(a.state());
         return answer(commands::profiles_list(*state));
       }},
      {{"profiles_active", RunKind::kDirect, {}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         return answer(commands::profiles_active(*state));
       }},
      {{"profile_select", RunKind::kDirect, {"id"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto id = ARG(a.string("id"));
         return answer(commands::profile_select(a.app(), *state, id));
       }},
      {{"profile_detail", RunKind::kDirect, {"id"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto id = ARG(a.string("id"));
         return answer(commands::profile_detail(*state, id));
       }},
      {{"profile_rename", RunKind::kDirect, {"id", "name"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto id = ARG(a.string("id"));
         auto name = ARG(a.string("name"));
         return answer(commands::profile_rename(a.app(), *state, id, name));
       }},
      {{"profile_find_duplicate_url", RunKind::kDirect, {"url"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto url = ARG(a.string("url"));
         return answer(commands::profile_find_duplicate_url(*state, url));
       }},
      {{"profile_find_duplicate_file", RunKind::kDirect, {"path"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto path = ARG(a.string("path"));
         return answer(commands::profile_find_duplicate_file(*state, path));
       }},
      {{"profile_import_url", RunKind::kTask, {"url"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto url = ARG(a.string("url"));
         return answer(commands::profile_import_url(a.app(), *state, url));
       }},
      {{"profile_import_file", RunKind::kTask, {"path"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto path = ARG(a.string("path"));
         return answer(commands::profile_import_file(a.app(), *state, path));
       }},
      {{"profile_refresh", RunKind::kTask, {"id"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto id = ARG(a.string("id"));
         return answer(commands::profile_refresh(a.app(), *state, id));
       }},
      {{"profile_edit_url", RunKind::kTask, {"id", "url"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto id = ARG(a.string("id"));
         auto url = ARG(a.string("url"));
         return answer(commands::profile_edit_url(a.app(), *state, id, url));
       }},
      {{"profile_remove", RunKind::kTask, {"id"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto id = ARG(a.string("id"));
         return answer(commands::profile_remove(a.app(), *state, id));
       }},
      {{"profile_set_traffic_scope", RunKind::kTask, {"id", "scope"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto id = ARG(a.string("id"));
         // The order of the values is also their order in the rejection text: "Smart" is refused
         // with "smart、global".
         auto scope =
             ARG(a.choice("scope", {models::TrafficScope::kSmart, models::TrafficScope::kGlobal}));
         return answer(commands::profile_set_traffic_scope(a.app(), *state, id, scope));
       }},
      {{"profile_set_connect_mode", RunKind::kTask, {"id", "mode"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto id = ARG(a.string("id"));
         auto mode =
             ARG(a.choice("mode", {models::ConnectMode::kTun, models::ConnectMode::kSystemProxy}));
         return answer(commands::profile_set_connect_mode(a.app(), *state, id, mode));
       }},
      {{"nodes_test", RunKind::kTask, {"id"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto id = ARG(a.string("id"));
         return answer(commands::nodes_test(*state, id));
       }},
      {{"connect", RunKind::kTask, {"id"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         auto id = ARG(a.string("id"));
         return answer(commands::connect(a.app(), *state, id));
       }},
      {{"disconnect", RunKind::kTask, {}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         return answer(commands::disconnect(a.app(), *state));
       }},
      {{"connection_status", RunKind::kTask, {}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         return answer(commands::connection_status(*state));
       }},
      {{"switch_node", RunKind::kTask, {"tag", "id"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         // The read order decides which argument a rejection names: with an empty object this
         // command complains about tag, and id is not looked at.
         auto tag = ARG(a.string("tag"));
         auto id = ARG(a.string("id"));
         return answer(commands::switch_node(a.app(), *state, tag, id));
       }},
      {{"settings_get", RunKind::kTask, {}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         return answer(settings::settings_get(a.app(), *state));
       }},
      {{"settings_set_autostart", RunKind::kTask, {"enabled"}},
       [](const Args& a) -> Answer {
         // This handler does not ask for the application state, so it works from the shell alone.
         bool enabled = ARG(a.boolean("enabled"));
         return answer(settings::settings_set_autostart(a.app(), enabled));
       }},
      {{"settings_set_auto_connect", RunKind::kTask, {"enabled"}},
       [](const Args& a) -> Answer {
         auto state = ARG(a.state());
         bool enabled = ARG(a.boolean("enabled"));
         return answer(settings::settings_set_auto_connect(*state, enabled));
       }},
      {{"settings_open_login_items", RunKind::kTask, {}},
       [](const Args&) -> Answer { return answer(settings::settings_open_login_items()); }},
  };
  return table;
}

#undef ARG

// Consumes the answer and makes exactly one call on the reply, for direct and task commands alike.
void deliver(shell::Reply& reply, Answer answer) {
  if (answer) {
    reply.resolve(std::move(*answer));
  } else {
    reply.reject(std::move(answer).error());
  }
}

}  // namespace

// Copied once from the handlers' own table, so names, kinds and order cannot drift apart from what
// is dispatched.
const std::vector<CommandInfo>& command_table() {
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> infos;
    for (const auto& entry : entries()) infos.push_back(entry.info);
    return infos;
  }();
  return table;
}

}  // namespace zorv_cli_lib::dispatch

namespace zorv_cli_lib::run {

// kHandled means that the command was recognised, not that it succeeded; failures travel through
// the reply.
shell::Handled dispatch_command(shell::Shell& app, shell::Invocation& invocation) {
  using dispatch::RunKind;
  const auto& table = dispatch::entries();
  auto found = std::find_if(table.begin(), table.end(), [&](const dispatch::Entry& entry) {
    return entry.info.name == invocation.command;
  });
  // Returns before the reply is touched, so an unknown name leaves it unanswered.
  if (found == table.end()) return shell::Handled::kNotHandled;
  const dispatch::Entry& entry = *found;
  if (entry.info.run == RunKind::kDirect) {
    // Reading the invocation's arguments in place is enough here, since the handler finishes
    // before this call returns.
    dispatch::Args args(app, entry.info.name, invocation.args);
    dispatch::deliver(*invocation.reply, entry.handler(args));
    return shell::Handled::kHandled;
  }
  // The invocation may be gone when the task runs, so the closure takes over the arguments and
  // shares the reply. The shell and the entry are captured by reference: the entry is static, and
  // the shell has to outlive its posted tasks. After this statement the invocation's arguments are
  // moved from.
  app.runtime().tasks().post(
      [&app, &entry, object = std::move(invocation.args), reply = invocation.reply] {
        // Built inside the task so that it refers to the closure's own object. Missing state and
        // bad arguments are therefore also found here, after the caller has already received
        // kHandled.
        dispatch::Args args(app, entry.info.name, object);
        dispatch::deliver(*reply, entry.handler(args));
      });
  return shell::Handled::kHandled;
}

}  // namespace zorv_cli_lib::run
