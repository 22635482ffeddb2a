// ldvd - shares LON network interfaces with many programs: each interface
// is opened once, through libvelmor.so like any application (the twelve
// exports, the platform's port map), and served to local clients over Unix
// sockets in the frames of net/wire.h. See ldvd(8).
//
// This file is the command line; config.cpp checks what it names,
// daemon.cpp serves, status.cpp asks a running daemon.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "config.h"
#include "daemon.h"
#include "tokens.h"

namespace {

// Printed whole to stdout for --help. The defaults and limits in it are plain text, not built from
// the constants, so a changed default such as kDefaultTokens must be changed here too.
const char kHelp[] =
    "usage: ldvd [--config FILE] [--socket-dir DIR] [--socket-group GROUP]\n"
    "            [--reopen-interval MS] [--client-queue BYTES]\n"
    "            [--listen [ADDR:]PORT --cert FILE --key FILE --tokens FILE]\n"
    "            [--auth-delay MS] [NAME=DEVICE...]\n"
    "       ldvd status [--socket-dir DIR] [--json]\n"
    "       ldvd token add NAME | list | remove NAME [--tokens FILE]\n"
    "       ldvd --version | --help\n"
    "\n"
    "Opens each interface once and shares it: every client of NAME connects to the\n"
    "Unix socket DIR/NAME, sees every message that arrives, and its messages go to\n"
    "the interface whole, in the order they come. Runs in the foreground; logs to\n"
    "stderr; SIGTERM or SIGINT stops it (clients told, interfaces closed, sockets\n"
    "removed).\n"
    "\n"
    "  NAME=DEVICE            an interface: NAME 1 to 32 of A-Z a-z 0-9 _ . - (not\n"
    "                         starting with '.'), DEVICE a device name: SLTA/5:38400,\n"
    "                         LPS/2, LDV/LON1:, MIP/LON1; overrides the file's [NAME]\n"
    "  --config FILE          interfaces from FILE (default /etc/velmor/ldvd.conf, read\n"
    "                         when it exists); one [NAME] section each, with\n"
    "                         device = DEVICE, or protocol = slta|lps, path = /dev/...\n"
    "                         and optionally baud = RATE\n"
    "  --socket-dir DIR       the sockets' directory (default $VELMOR_LDVD_DIR, else\n"
    "                         /run/velmor)\n"
    "  --socket-group GROUP   the sockets' group, mode 0660 (default velmor; '-' keeps\n"
    "                         the daemon's own group); a group that does not exist is\n"
    "                         an error\n"
    "  --reopen-interval MS   how often an interface that failed is opened again\n"
    "                         (default 5000)\n"
    "  --client-queue BYTES   how far a client may fall behind before it is cut off\n"
    "                         (default 65536)\n"
    "  --listen [ADDR:]PORT   remote clients over TCP with TLS 1.2 or later; PORT alone\n"
    "                         listens on 127.0.0.1 and ::1, [ADDR6]:PORT on an IPv6\n"
    "                         address; needs --cert, --key and --tokens\n"
    "  --cert FILE            the server's certificate chain (PEM)\n"
    "  --key FILE             its private key (PEM)\n"
    "  --tokens FILE          the remote clients' tokens (see token); read again on\n"
    "                         SIGHUP\n"
    "  --auth-delay MS        a refused token is answered after MS (default 1000),\n"
    "                         doubling with each failure from that host up to 30000;\n"
    "                         a success resets it\n"
    "  status                 the running daemon's interfaces and clients; --json for\n"
    "                         scripts\n"
    "  token add NAME         makes a token for a remote client and prints it, once, as\n"
    "                         NAME.SECRET; the file (default /etc/velmor/ldvd.tokens,\n"
    "                         mode 0600) keeps only a salted hash\n"
    "  token list, token remove NAME\n"
    "                         the tokens' names; removes one (SIGHUP tells the daemon)\n"
    "\n"
    "An option's value follows it as the next word or after '=': --socket-dir=/tmp/l.\n"
    "Exit codes: 0 stopped by a signal, 1 could not start (bad command line or\n"
    "configuration, a port held by another process, a socket in use).\n";

// The options that take a value as the next word (to find the command).
bool TakesValue(const std::string& w) {
  // Only the exact word matches: "--config=FILE" carries its own value and must not swallow the
  // next word. An option added below with Value belongs in this list too, or its value could be
  // taken for the command, as in "--socket-group status".
  for (const char* o : {"--config", "--socket-dir", "--socket-group", "--reopen-interval", "--client-queue",
                        "--listen", "--cert", "--key", "--tokens", "--auth-delay"})
    if (w == o) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // The daemon itself has no command word: "run" stands for it, unless the
  // line names another command.
  std::string named;
  // Finds the first word that is neither an option nor an option's value. In "--socket-dir /tmp/l
  // status" the first word matches, /tmp/l is skipped with it, and named becomes "status". A "--"
  // ends the search, so nothing after it can name a command.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") break;
    if (TakesValue(words[i])) {
      // When the option is the last word this steps past the end and the loop stops with named
      // empty; the missing value is left to Parse.
      ++i;
      continue;
    }
    // The empty test comes first, so an empty word is passed over without looking at its first
    // character.
    if (words[i].empty() || words[i][0] == '-') continue;
    named = words[i];
    break;
  }
  // Whole words are compared, so an interface given as "status=LPS/2" still means "run". With no
  // bare word at all, as in "ldvd --json", "run" goes in front too. A new command has to be named
  // here as well as declared below, or its name would end up among the arguments of "run".
  if (named != "status" && named != "help" && named != "token") words.insert(words.begin(), "run");

  toolcli::Program program("ldvd");
  ldvd::CommandLine line;
  bool json = false;
  // Declared as global because both the daemon and status need the directory. The variables handed
  // over by address here and below must stay alive until Parse is done; their values are used only
  // after it.
  program.Global().Value("--socket-dir", &line.socketDir, "needs a directory");
  program.Command("run")
      .Value("--config", &line.config, "needs a FILE")
      .Value("--socket-group", &line.socketGroup, "needs a GROUP")
      .Value("--reopen-interval", &line.reopenInterval, "needs a number of milliseconds")
      .Value("--client-queue", &line.clientQueue, "needs a number of bytes")
      .Value("--listen", &line.listen, "needs [ADDR:]PORT")
      .Value("--cert", &line.cert, "needs a FILE")
      .Value("--key", &line.key, "needs a FILE")
      .Value("--tokens", &line.tokens, "needs a FILE")
      .Value("--auth-delay", &line.authDelay, "needs a number of milliseconds")
      .Arguments(&line.interfaces);
  program.Command("status").Flag("--json", &json);
  // Kept apart from line.tokens, which belongs to "run": for the token command an absent option
  // means kDefaultTokens.
  std::optional<std::string> tokenFile;
  std::vector<std::string> tokenWords;
  program.Command("token").Value("--tokens", &tokenFile, "needs a FILE").Arguments(&tokenWords);
  // The results are tested in a fixed order: help, then version, then the error. The first two
  // print to stdout and exit with 0, an error goes to stderr and exits with 1.
  const toolcli::Parsed parsed = program.Parse(words);
  if (parsed.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (parsed.version) {
    std::printf("ldvd %s\n", VELMOR_TOOL_VERSION);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "ldvd: %s\nRun 'ldvd --help' for the usage.\n", parsed.error.c_str());
    return 1;
  }
  ldvd::Settings settings;
  std::string error;
  // The token and status commands return before BuildSettings, so main does not ask for a valid
  // daemon configuration to run them.
  if (parsed.command == "token") return ldvd::TokenCommand(tokenWords, tokenFile ? *tokenFile : ldvd::kDefaultTokens);
  if (parsed.command == "status") {
    const char* env = std::getenv("VELMOR_LDVD_DIR");
    // The option wins, then VELMOR_LDVD_DIR, then the built-in default. A variable that is set but
    // empty counts as unset, since *env is then the terminating zero.
    return ldvd::RunStatus(line.socketDir ? *line.socketDir : env && *env ? env : ldvd::kDefaultSocketDir, json);
  }
  // The order matters: MapPaths works on the settings that BuildSettings filled in, and is not
  // called when that failed. Both report through the same string, so error holds the message of
  // the step that stopped.
  if (!ldvd::BuildSettings(line, &settings, &error) || !ldvd::MapPaths(&settings, &error)) {
    std::fprintf(stderr, "ldvd: %s\n", error.c_str());
    return 1;
  }
  return ldvd::RunDaemon(settings);
}
