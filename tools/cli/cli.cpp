// cli.cpp - the tools' command lines on CLI11; see cli.h.
#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace toolcli {
namespace {

// Edits (a letter inserted, dropped, changed, or two neighbours swapped)
// that turn `a` into `b`.
std::size_t Distance(const std::string& a, const std::string& b) {
  // d[i][j] holds the edits that turn the first i letters of a into the first j of b, so each cell
  // needs only cells above and to the left, and the last cell is the answer.
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  // The borders: i letters become nothing by i drops, and nothing becomes j letters by j inserts.
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // A swap is seen when the last two letters match crosswise. For "wiat" and "wait" at i = j =
      // 3 this gives d[1][1] + 1 = 1, where changing both letters would cost 2. The checks on i
      // and j keep the indexes from going below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

// For an empty word or one of dashes only, the search gives npos; the min turns that into the
// size, so substr returns "" instead of throwing.
std::string WithoutDashes(const std::string& s) { return s.substr(std::min(s.find_first_not_of('-'), s.size())); }

// The names of "-w,--wait", long first.
std::vector<std::string> NamesOf(const std::string& names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= names.size()) {
    // The last name has no comma after it, so npos becomes the size. In "-w,--wait" (9 characters)
    // the commas are at 2 and 9, and start then becomes 10, which ends the loop. Empty names are
    // dropped.
    const std::size_t comma = std::min(names.find(',', start), names.size());
    if (comma > start) out.push_back(names.substr(start, comma - start));
    start = comma + 1;
  }
  // Parse takes the front name for its message about a missing value, so the long one has to come
  // first; names of the same sort keep their order.
  std::stable_partition(out.begin(), out.end(), [](const std::string& n) { return n.rfind("--", 0) == 0; });
  return out;
}

// A lone "-" is an ordinary word, not an option.
bool IsOptionWord(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// What was parsed for one item, copied to its target once the whole line is good.
struct Binding {
  // Points into the Options' own list. Parse compares this address to tell whose item it is, so no
  // item may be added while bindings exist.
  const Options::Item* item;
  // Stays null for kRest, which has no CLI11 option behind it.
  CLI::Option* option = nullptr;
  bool flag = false;
  std::string value;
  std::vector<std::string> values;
};

// CLI11 keeps references to the flag, value and values of each Binding until it has parsed. That
// is why each one is allocated on its own: when `out` grows, only the pointers move.
void Bind(CLI::App& app, const Options& options, std::vector<std::unique_ptr<Binding>>& out) {
  for (const Options::Item& item : options.Items()) {
    auto b = std::make_unique<Binding>();
    b->item = &item;
    switch (item.kind) {
      case Options::Item::kFlag:
        b->option = app.add_flag(item.names, b->flag)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        break;
      case Options::Item::kValue:
        // Without TakeLast, CLI11 would reject a single-value option that is given twice.
        b->option = app.add_option(item.names, b->value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        break;
      case Options::Item::kValues:
        // One value per occurrence: "--baud 1 2" leaves 2 to the arguments.
        b->option = app.add_option(item.names, b->values)->expected(1)->allow_extra_args(false)->take_all();
        break;
      case Options::Item::kArguments:
        b->option = app.add_option("words", b->values);
        break;
      case Options::Item::kRest:
        app.prefix_command();  // hands every word on as an extra
        break;
    }
    out.push_back(std::move(b));
  }
}

// The item holds its target as void*, so the casts here must match the pointer types that Flag,
// Value, Values, Arguments and Rest accept. A new kind needs its case in Bind as well as here.
void Store(const Binding& b) {
  if (b.item->target == nullptr) return;
  switch (b.item->kind) {
    case Options::Item::kFlag:
      *static_cast<bool*>(b.item->target) = b.option->count() > 0 && b.flag;
      break;
    case Options::Item::kValue:
      // An option that was not given leaves the target as the caller set it, unlike flags and
      // lists, which are overwritten either way.
      if (b.option->count() > 0) *static_cast<std::optional<std::string>*>(b.item->target) = b.value;
      break;
    case Options::Item::kValues:
    case Options::Item::kArguments:
    case Options::Item::kRest:
      *static_cast<std::vector<std::string>*>(b.item->target) = b.values;
      break;
  }
}

void LongNames(const Options& options, std::vector<std::string>& out) {
  for (const Options::Item& item : options.Items())
    if (item.kind != Options::Item::kArguments && item.kind != Options::Item::kRest)
      for (const std::string& n : NamesOf(item.names))
        if (n.rfind("--", 0) == 0) out.push_back(n);
}

}  // namespace

std::optional<std::string> Closest(const std::string& word, const std::vector<std::string>& candidates) {
  const std::string w = WithoutDashes(word);
  if (w.empty()) return std::nullopt;
  // Short words allow one edit, since two would make many of them alike: "lsit" still finds "list"
  // by one swap. From five letters on, two are allowed.
  const std::size_t allowed = w.size() >= 5 ? 2 : 1;
  std::optional<std::string> best;
  // One more than allowed, so that the strict comparison below accepts up to `allowed` edits; on a
  // tie the earlier candidate stays.
  std::size_t bestDistance = allowed + 1;
  for (const std::string& c : candidates) {
    const std::size_t d = Distance(w, WithoutDashes(c));
    if (d < bestDistance) bestDistance = d, best = c;
  }
  return best;
}

std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates) {
  const auto c = Closest(word, candidates);
  return c ? "; did you mean '" + *c + "'?" : "";
}

Options& Options::Flag(const std::string& names, bool* given) {
  items_.push_back({Item::kFlag, names, "", given});
  return *this;
}

Options& Options::Value(const std::string& names, std::optional<std::string>* value, const std::string& needs) {
  items_.push_back({Item::kValue, names, needs, value});
  return *this;
}

Options& Options::Values(const std::string& names, std::vector<std::string>* values, const std::string& needs) {
  items_.push_back({Item::kValues, names, needs, values});
  return *this;
}

Options& Options::Arguments(std::vector<std::string>* words) {
  items_.push_back({Item::kArguments, "", "", words});
  return *this;
}

Options& Options::Rest(std::vector<std::string>* words) {
  items_.push_back({Item::kRest, "", "", words});
  return *this;
}

Program::Program(std::string name) : name_(std::move(name)) {}
Program::~Program() = default;

Options& Program::Command(const std::string& name) {
  // The Options live on the heap, so the reference returned stays valid when later commands make
  // the vector grow.
  commands_.emplace_back(name, std::make_unique<Options>());
  return *commands_.back().second;
}

// Works in stages: a scan for help and version, a CLI11 parse into the bindings, the check of
// leftover words, and only then the copy to the targets. Each early return therefore leaves the
// targets untouched.
Parsed Program::Parse(const std::vector<std::string>& words) {
  Parsed parsed;
  std::vector<std::string> commandNames;
  for (const auto& [n, o] : commands_) commandNames.push_back(n);
  const auto isCommand = [&](const std::string& w) {
    return std::find(commandNames.begin(), commandNames.end(), w) != commandNames.end();
  };

  // Help and version first, whatever else the line holds ("help COMMAND"
  // as well as "COMMAND --help").
  bool named = false;
  for (std::size_t i = 0; i < words.size() && words[i] != "--"; ++i) {
    const std::string& w = words[i];
    if (w == "-h" || w == "--help") parsed.help = true;
    else if (w == "--version") parsed.version = true;
    else if (!named && !IsOptionWord(w) && (w == "help" || isCommand(w))) {
      // Only the first such word counts: in "list help", with list a command, help is left as an
      // argument of list.
      named = true;
      if (w != "help") parsed.command = w;
      else {
        parsed.help = true;
        if (i + 1 < words.size() && isCommand(words[i + 1])) parsed.command = words[i + 1];
      }
    }
  }
  if (parsed.help || parsed.version) return parsed;
  // The scan knows nothing of option values and may have taken one for a command, as in "--wait
  // list". The name is set again from what CLI11 parsed.
  parsed.command.clear();

  CLI::App app("", name_);
  // CLI11's own help option is removed, as help has been dealt with above.
  app.set_help_flag();
  // Unknown words are collected instead of thrown as an error, so that the messages below can be
  // made from them.
  app.allow_extras();
  std::vector<std::unique_ptr<Binding>> bindings;
  Bind(app, global_, bindings);
  std::vector<std::pair<CLI::App*, const Options*>> subs;
  for (const auto& [n, o] : commands_) {
    CLI::App* sub = app.add_subcommand(n);
    sub->set_help_flag();
    sub->allow_extras();
    sub->fallthrough();  // the global options after the command
    Bind(*sub, *o, bindings);
    subs.emplace_back(sub, o.get());
  }
  const auto selected = [&]() -> std::pair<CLI::App*, const Options*> {
    for (const auto& s : subs)
      if (s.first->parsed()) return s;
    return {nullptr, nullptr};
  };

  // CLI11's parse of a vector takes the words from its back, so they must be handed over in
  // reverse.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    // A value missing: name the option the way its help does.
    const std::string text = e.what();
    for (const auto& b : bindings)
      if (b->option && text.rfind(b->option->get_name() + ":", 0) == 0) {
        parsed.error = NamesOf(b->item->names).front() + " " + b->item->needs;
        break;
      }
    if (parsed.error.empty()) parsed.error = text;
  } catch (const CLI::ParseError& e) {
    // ArgumentMismatch derives from ParseError, so this general handler has to stay after the one
    // above.
    parsed.error = e.what();
  }
  const auto [sub, options] = selected();
  // Set before the error is returned, so that the caller can tell which command a usage error
  // belongs to.
  if (sub) parsed.command = sub->get_name();
  if (!parsed.error.empty()) return parsed;

  // With true, the leftovers of the subcommands are gathered too, not just those of the program
  // itself.
  std::vector<std::string> extras = app.remaining(true);
  Binding* rest = nullptr;
  for (const auto& b : bindings)
    if (b->item->kind == Options::Item::kRest && options &&
        std::any_of(options->Items().begin(), options->Items().end(), [&](const Options::Item& i) { return &i == b->item; }))
      rest = b.get();
  // A command with Rest takes every leftover word, so the check for unknown ones finds nothing.
  if (rest) rest->values = std::move(extras), extras.clear();
  if (!extras.empty()) {
    const std::string& first = extras.front();
    if (IsOptionWord(first)) {
      std::vector<std::string> known;
      LongNames(global_, known);
      if (options) LongNames(*options, known);
      // The part from '=' on is cut off before comparing: "--wiat=500" is looked up as "--wiat",
      // one swap from "--wait", while the value would add four edits.
      parsed.error = "unknown argument " + first + DidYouMean(first.substr(0, first.find('=')), known);
    } else if (!sub) {
      parsed.error = "unknown command '" + first + "'" + DidYouMean(first, commandNames);
    } else {
      parsed.error = "unknown argument " + first;
    }
    return parsed;
  }
  if (!sub) {
    parsed.error = "no command given";
    return parsed;
  }
  // Only the options of the program and of the command named are stored.
  for (const auto& b : bindings) {
    // Compared by address and not by name, since two commands may both have an option of the same
    // name with different targets. Storing the others too would reset their flags and lists.
    const bool ours = std::any_of(global_.Items().begin(), global_.Items().end(),
                                  [&](const Options::Item& i) { return &i == b->item; }) ||
                      std::any_of(options->Items().begin(), options->Items().end(),
                                  [&](const Options::Item& i) { return &i == b->item; });
    if (ours) Store(*b);
  }
  return parsed;
}

}  // namespace toolcli
