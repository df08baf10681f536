/*
 * Gives the stub's subcommands their inputs and their verdict on a configuration. config_path
 * picks the file from the arguments, read_config loads it as JSON, and first_problem looks for the
 * first reason to refuse it; knob_section supplies the test's overrides. Nothing is cached here,
 * so a process that asks for its knobs again goes back to the simulator's knob reader.
 */
#include "sim/stub_core/knobs.h"

#include <fmt/format.h>

#include <set>

#include "base/fs.h"
#include "sim/sim.h"

namespace zorv_stub_core {

namespace {

std::string describe_index(std::string_view where, std::size_t index) {
  return fmt::format("{}[{}]", where, index);
}

}  // namespace

base::json knobs() {
  base::json all = zorv_sim::read_knobs(kKnobTool);
  // A knob file holding, say, an array counts as no knobs at all, so callers can rely on getting
  // an object.
  return all.is_object() ? all : base::json::object();
}

base::json knob_section(std::string_view section) {
  base::json all = knobs();
  auto it = all.find(std::string(section));
  if (it == all.end() || !it->is_object()) return base::json::object();
  return *it;
}

base::Result<std::filesystem::path> config_path(const std::vector<std::string>& args) {
  // The first match wins: with "-c a -c b" the result is a. Arguments that are not a form of the
  // flag are skipped.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-c" || arg == "--config") {
      if (i + 1 >= args.size()) {
        return base::fail(
            base::Error::invalid_input(fmt::format("flag needs an argument: {}", arg)));
      }
      return std::filesystem::path(args[i + 1]);
    }
    for (std::string_view prefix : {"-c=", "--config="}) {
      // Dropping the prefix, 9 characters for "--config=", turns "--config=/tmp/x" into "/tmp/x".
      if (arg.starts_with(prefix)) return std::filesystem::path(arg.substr(prefix.size()));
    }
  }
  return base::fail(base::Error::invalid_input("missing configuration path (-c PATH)"));
}

base::Result<base::json> read_config(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) {
    return base::fail(text.error().context(fmt::format("read config at {}", path.string())));
  }
  auto value = base::parse_json(*text);
  if (!value) {
    return base::fail(value.error().context(fmt::format("decode config at {}", path.string())));
  }
  return std::move(*value);
}

std::optional<std::string> first_problem(const base::json& config) {
  if (!config.is_object()) return "configuration is not a JSON object";

  // Sections of the wrong shape are refused, as a real core's decoder would.
  for (const char* section : {"log", "dns", "route", "experimental"}) {
    auto it = config.find(section);
    // A missing section is fine, but one present as null is refused, since null is not an object.
    if (it != config.end() && !it->is_object()) return fmt::format("{}: not an object", section);
  }
  for (const auto& [section, member] :
       {std::pair{"dns", "servers"}, {"dns", "rules"}, {"route", "rule_set"}, {"route", "rules"}}) {
    auto parent = config.find(section);
    if (parent == config.end()) continue;
    // The loop above has already established that each of these sections is an object when
    // present.
    auto it = parent->find(member);
    if (it != parent->end() && !it->is_array()) {
      return fmt::format("{}.{}: not an array", section, member);
    }
  }

  // Filled while the outbounds are checked and used for the route below, so the outbounds have to
  // come first.
  std::set<std::string> tags;
  if (auto it = config.find("outbounds"); it != config.end()) {
    if (!it->is_array()) return "outbounds: not an array";
    for (std::size_t i = 0; i < it->size(); ++i) {
      const base::json& outbound = (*it)[i];
      const std::string where = describe_index("outbounds", i);
      if (!outbound.is_object()) return where + ": not an object";
      auto tag = outbound.find("tag");
      if (tag == outbound.end() || !tag->is_string()) return where + ": missing tag";
      auto type = outbound.find("type");
      if (type == outbound.end() || !type->is_string()) return where + ": missing type";
      // insert reports false for a tag already in the set: two outbounds tagged "a" give
      // "outbounds[1]: duplicate outbound tag: a". The tag and type checks come earlier, so an
      // entry lacking a type is reported for that first.
      if (!tags.insert(tag->get<std::string>()).second) {
        return fmt::format("{}: duplicate outbound tag: {}", where, tag->get<std::string>());
      }
    }
  }

  if (auto it = config.find("inbounds"); it != config.end()) {
    if (!it->is_array()) return "inbounds: not an array";
    for (std::size_t i = 0; i < it->size(); ++i) {
      const base::json& inbound = (*it)[i];
      const std::string where = describe_index("inbounds", i);
      if (!inbound.is_object()) return where + ": not an object";
      auto type = inbound.find("type");
      if (type == inbound.end() || !type->is_string()) return where + ": missing type";
    }
  }

  auto route = config.find("route");
  if (route != config.end() && route->is_object()) {
    auto rules = route->find("rules");
    if (rules != route->end() && rules->is_array()) {
      for (std::size_t i = 0; i < rules->size(); ++i) {
        const base::json& rule = (*rules)[i];
        if (!rule.is_object()) continue;
        // A rule without a text "outbound", such as {"action":"sniff"}, refers to nothing and
        // passes.
        auto outbound = rule.find("outbound");
        if (outbound != rule.end() && outbound->is_string() &&
            !tags.contains(outbound->get<std::string>())) {
          return fmt::format("route.rules[{}]: outbound not found: {}", i,
                             outbound->get<std::string>());
        }
      }
    }
    // With no outbounds the tag set is empty, so any text "final" is refused, even an empty one.
    auto final_tag = route->find("final");
    if (final_tag != route->end() && final_tag->is_string() &&
        !tags.contains(final_tag->get<std::string>())) {
      return fmt::format("route: default outbound not found: {}", final_tag->get<std::string>());
    }
  }
  return std::nullopt;
}

}  // namespace zorv_stub_core
