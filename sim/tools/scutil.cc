// Simulator of "/usr/sbin/scutil": the dynamic store over the state "scutil.json"
// ({"store": {key: dictionary}}, a dictionary's values being texts, arrays of texts or
// dictionaries), driven by a script on standard input (open, close, quit, d.init, d.add,
// d.show, get, set, remove, show, list), and "scutil --dns". As on a Mac,
// "State:/Network/Global/DNS" follows the primary service's DNS entry unless the store holds
// that key itself, and resolver #1 of "--dns" follows the global DNS.
// Knobs: the common ones, keyed by "--dns" or by the first store command of the script
// ("show", "set", "list", "remove", "get"); "resolver1": [servers] freezes resolver #1 at
// those servers; "resolver_delay_ms": N makes resolver #1 follow a change only N ms later.
#include <chrono>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/dns_store.h"
#include "sim/sim.h"

namespace zorv_sim {
namespace {

// The one name under which this tool's calls are recorded, its knobs looked up and its state read
// and updated.
constexpr std::string_view kTool = kScutilTool;

// Splits on runs of whitespace with no quoting, so a key containing a space becomes two words and
// fails the word counts that `run_script` checks. A blank line gives an empty vector, which
// callers must test before they use words[0].
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Declared ahead because the two printers call each other for nested values.
void print_value(const base::json& value, int depth);

// The opening brace gets no padding, since it follows "key : " on the same line; `depth` indents
// the keys and the closing brace. At depth 1 the keys start at column 4 and the brace at column 2.
void print_dictionary(const base::json& dict, int depth) {
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  std::cout << "<dictionary> {\n";
  for (const auto& [key, value] : dict.items()) {
    std::cout << pad << "  " << key << " : ";
    print_value(value, depth + 1);
  }
  std::cout << pad << "}\n";
}

// Arrays print like dictionaries with the index as key. Strings print without quotes; other
// scalars fall through to their JSON form, so true prints as true.
void print_value(const base::json& value, int depth) {
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  if (value.is_object()) {
    print_dictionary(value, depth);
  } else if (value.is_array()) {
    std::cout << "<array> {\n";
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::cout << pad << "  " << i << " : ";
      print_value(value[i], depth + 1);
    }
    std::cout << pad << "}\n";
  } else if (value.is_string()) {
    std::cout << value.get<std::string>() << "\n";
  } else {
    std::cout << value.dump() << "\n";
  }
}

// The servers of the global DNS, which resolver #1 follows.
base::json global_servers(const base::json& store) {
  // A missing entry, a missing list and a list of the wrong type all give an empty array, so
  // `change_store` can compare two results directly and sees no change between them.
  auto dns = global_dns(store);
  if (!dns || !dns->contains("ServerAddresses") || !(*dns)["ServerAddresses"].is_array()) {
    return base::json::array();
  }
  return (*dns)["ServerAddresses"];
}

// Counts from the system clock's epoch, so that a value saved in the state still means something
// to a later run of the tool.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Applies one change to the store and remembers what resolver #1 showed before it, for the
// delay knob.
bool change_store(const std::function<void(base::json& store)>& change) {
  // The old servers are read, the change made and the new servers compared inside one callback, so
  // all three steps see the same state. A false return means the error is already printed.
  auto updated = update_state(kTool, [&](base::json& state) {
    // A state or store of another type is replaced before it is indexed by key; an empty state
    // becomes {"store": {}}.
    if (!state.is_object()) state = base::json::object();
    if (!state["store"].is_object()) state["store"] = base::json::object();
    // Must be a copy taken before `change` runs, as the change edits the store in place.
    const base::json before = global_servers(state["store"]);
    change(state["store"]);
    // Setting an unrelated key, or the same servers again, keeps the earlier time stamp and so
    // does not restart the delay.
    if (global_servers(state["store"]) != before) {
      state["resolver_previous"] = before;
      state["resolver_changed_at_ms"] = now_ms();
    }
  });
  if (!updated) std::cerr << "scutil: " << updated.error().message << "\n";
  return updated.has_value();
}

// An unreadable state counts as an empty store, so a script then prints "No such key" instead of
// failing. Each store command reads anew and thus sees what an earlier `set` in the same script
// wrote.
base::json read_store() {
  auto state = read_state(kTool);
  if (!state || !state->is_object() || !(*state)["store"].is_object()) return base::json::object();
  return (*state)["store"];
}

// Reads all of standard input before running anything, because the call record and the choice of
// knobs need the whole script. Unknown commands are reported on standard output and the script
// goes on; apart from knobs, only a failed state update makes the exit code nonzero.
int run_script() {
  std::vector<std::string> lines;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // The script's lines are what tests look at.
  record_call(kTool, lines);
  // Keys the knobs by the first store command: "open", "d.init", "d.add ...", "set KEY" gives
  // "set". A script without one keeps "script".
  std::string command = "script";
  for (const auto& line : lines) {
    auto words = words_of(line);
    if (!words.empty() && (words[0] == "show" || words[0] == "set" || words[0] == "list" ||
                           words[0] == "remove" || words[0] == "get")) {
      command = words[0];
      break;
    }
  }
  if (auto knobbed = apply_common_knobs(kTool, command)) return *knobbed;

  // The working dictionary that the commands share: the d. commands edit it, `get` replaces it and
  // `set` stores a copy, leaving it in place for a further `set`. Starting as an object lets
  // `d.add` work without `d.init`.
  base::json current = base::json::object();
  for (const auto& line : lines) {
    auto words = words_of(line);
    if (words.empty()) continue;
    const std::string& verb = words[0];
    if (verb == "quit" || verb == "q") break;
    if (verb == "open" || verb == "close" || verb == "n.cancel") continue;
    if (verb == "d.init") {
      current = base::json::object();
    } else if (verb == "d.add" && words.size() >= 3) {
      if (words[2] == "*") {
        current[words[1]] = std::vector<std::string>(words.begin() + 3, words.end());
      } else if ((words[2] == "#" || words[2] == "?") && words.size() == 4) {
        // The type mark is dropped and the value stays text: "d.add Port # 53" stores "53".
        current[words[1]] = words[3];
      } else {
        current[words[1]] = words[2];
      }
    } else if (verb == "d.remove" && words.size() == 2) {
      current.erase(words[1]);
    } else if (verb == "d.show") {
      print_dictionary(current, 0);
    } else if (verb == "get" && words.size() == 2) {
      const base::json store = read_store();
      // On a miss `current` keeps its former content.
      if (const base::json* found = store_entry(store, words[1])) {
        current = *found;
      } else {
        std::cout << "  No such key\n";
      }
    } else if (verb == "set" && words.size() == 2) {
      // A failed write ends the script at once, so later lines do not run on a store that lacks
      // this change.
      if (!change_store([&](base::json& store) { store[words[1]] = current; })) return 1;
    } else if (verb == "remove" && words.size() == 2) {
      if (!change_store([&](base::json& store) { store.erase(words[1]); })) return 1;
    } else if (verb == "show" && words.size() == 2) {
      const base::json store = read_store();
      std::optional<base::json> value;
      // Goes through `global_dns` so that the derived entry can be shown although the store holds
      // no such key.
      if (words[1] == kGlobalDnsKey) {
        value = global_dns(store);
      } else if (const base::json* found = store_entry(store, words[1])) {
        value = *found;
      }
      if (value) {
        print_dictionary(*value, 0);
      } else {
        std::cout << "  No such key\n";
      }
    } else if (verb == "list") {
      const base::json store = read_store();
      std::vector<std::string> keys;
      std::regex pattern(".*");
      if (words.size() >= 2) {
        try {
          pattern = std::regex(words[1], std::regex::extended);
        } catch (const std::regex_error&) {
          std::cout << "  invalid regular expression\n";
          // Skips this listing alone; the remaining lines still run.
          continue;
        }
      }
      for (const auto& [key, value] : store.items()) {
        // The pattern must cover the whole key: "State:/Network/Global" does not list
        // "State:/Network/Global/DNS", while "State:/Network/Global/.*" does.
        if (std::regex_match(key, pattern)) keys.push_back(key);
      }
      // The derived global entry is listed like a stored one.
      if (!store_entry(store, kGlobalDnsKey) && global_dns(store) &&
          std::regex_match(std::string(kGlobalDnsKey), pattern)) {
        keys.emplace_back(kGlobalDnsKey);
      }
      if (keys.empty()) std::cout << "  no keys.\n";
      for (std::size_t i = 0; i < keys.size(); ++i) {
        std::cout << "  subKey [" << i << "] = " << keys[i] << "\n";
      }
    } else {
      std::cout << "  Unknown command: " << verb << "\n";
    }
  }
  return 0;
}

// Without servers the block still appears, just with no nameserver lines. The entries of both
// lists must be strings, or the conversion throws.
void print_resolver1(const base::json& servers, const base::json& search,
                     const std::string& interface) {
  std::cout << "resolver #1\n";
  if (search.is_array()) {
    for (std::size_t i = 0; i < search.size(); ++i) {
      std::cout << "  search domain[" << i << "] : " << search[i].get<std::string>() << "\n";
    }
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::cout << "  nameserver[" << i << "] : " << servers[i].get<std::string>() << "\n";
  }
  if (!interface.empty()) std::cout << "  if_index : 6 (" << interface << ")\n";
  std::cout << "  flags    : Request A records\n"
            << "  reach    : 0x00020002 (Reachable,Directly Reachable Address)\n";
}

// An unreadable state still prints a full configuration, with resolver #1 empty unless a knob ends
// the run first.
int print_dns() {
  if (auto knobbed = apply_common_knobs(kTool, "--dns")) return *knobbed;
  auto state = read_state(kTool);
  base::json whole = state && state->is_object() ? *state : base::json::object();
  const base::json store = whole["store"].is_object() ? whole["store"] : base::json::object();
  // Takes the whole state rather than the store, since the remembered servers and their time stamp
  // lie beside the store. The search domains below come straight from the global DNS.
  const base::json servers = resolver1_servers(whole);
  base::json search = base::json::array();
  if (auto dns = global_dns(store); dns && dns->contains("SearchDomains")) {
    search = (*dns)["SearchDomains"];
  }
  // Looked up in the local `store`, which has to stay alive while `ipv4` is in use.
  const base::json* ipv4 = store_entry(store, kGlobalIPv4Key);
  const std::string interface = ipv4 != nullptr ? ipv4->value("PrimaryInterface", "") : "";

  std::cout << "DNS configuration\n\n";
  print_resolver1(servers, search, interface);
  std::cout << "\nresolver #2\n"
            << "  domain   : local\n"
            << "  options  : mdns\n"
            << "  timeout  : 5\n"
            << "  flags    : Request A records\n"
            << "  reach    : 0x00000000 (Not Reachable)\n"
            << "  order    : 300000\n"
            << "\nresolver #3\n"
            << "  domain   : 254.169.in-addr.arpa\n"
            << "  options  : mdns\n"
            << "  timeout  : 5\n"
            << "  flags    : Request A records\n"
            << "  reach    : 0x00000000 (Not Reachable)\n"
            << "  order    : 300200\n"
            << "\nDNS configuration (for scoped queries)\n\n";
  print_resolver1(servers, search, interface);
  return 0;
}

// The script branch comes before `record_call` because `run_script` records the script's lines
// itself; the other order would record the run twice.
int main_scutil(const std::vector<std::string>& args) {
  if (args.empty()) return run_script();
  record_call(kTool, args);
  if (args.size() == 1 && args[0] == "--dns") return print_dns();
  std::cerr << "usage: scutil\n\tinteractive access to the dynamic store.\n";
  return 64;
}

const ToolRegistration kRegistration{std::string(kTool), main_scutil};

}  // namespace
}  // namespace zorv_sim
