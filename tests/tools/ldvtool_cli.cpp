// ldvtool's command line: help for every command, usage errors (exit 1), and
// the open failures that users meet first, with what the message tells them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tools/tool_process.h"

using tooltest::RunTool;

namespace {

TEST(LdvtoolHelp, EveryCommandHasItsOwnHelp) {
  auto main = RunTool({"--help"});
  EXPECT_EQ(main.exitCode, 0);
  EXPECT_NE(main.out.find("Exit codes: 0 ok, 1 usage, 2 open failed"), std::string::npos) << main.out;
  for (std::string cmd : {"demo", "info", "send", "monitor", "console", "simulate", "trace", "replay", "list", "probe"}) {
    auto r = RunTool({cmd, "--help"});
    EXPECT_EQ(r.exitCode, 0) << cmd;
    EXPECT_EQ(r.out.rfind("usage: ldvtool " + cmd, 0), 0u) << cmd << ": " << r.out;
    EXPECT_EQ(RunTool({"help", cmd}).out, r.out) << cmd;
    EXPECT_EQ(RunTool({cmd, "-h", "--no-such-option"}).out, r.out) << cmd;  // help wins over mistakes
  }
}

std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / relative);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The options that a help text names: -w, --wait, --neuron-id.
std::set<std::string> OptionsIn(const std::string& text) {
  static const std::regex option(R"((?:^|[^A-Za-z0-9-])(--?[a-z][a-z-]*))");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
    const std::string o = (*it)[1];
    if (o.size() == 2 || o.rfind("--", 0) == 0) out.insert(o);
  }
  return out;
}

// Whether `text` names the option `o` as a word of its own ("-w" is not in "--wait").
bool Names(const std::string& text, const std::string& o) {
  return std::regex_search(text, std::regex("(^|[^A-Za-z0-9-])" + o + "($|[^A-Za-z0-9-])"));
}

// Help, manual page and README agree: every option that a command's help
// names is in the command's section of the manual page and in its row of
// the README's table; the global options in both as well.
TEST(LdvtoolHelp, ManPageAndReadmeNameWhatTheHelpNames) {
  std::string man = SourceFile("man/ldvtool.1");
  man = std::regex_replace(man, std::regex(R"(\\-)"), "-");
  man = std::regex_replace(man, std::regex(R"(\\f[BIRP])"), "");
  const std::string readme = SourceFile("README.md");
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(readme.empty());
  for (std::string cmd : {"demo", "info", "send", "monitor", "console", "simulate", "trace", "replay", "list", "probe"}) {
    const auto help = RunTool({cmd, "--help"});
    const std::size_t at = man.find("\n.SS " + cmd), quoted = man.find("\n.SS \"" + cmd);
    const std::size_t start = std::min(at, quoted);
    ASSERT_NE(start, std::string::npos) << cmd;
    const std::string section = man.substr(start, man.find("\n.S", start + 1) - start);
    const std::size_t row = readme.find("| `ldvtool " + cmd);
    ASSERT_NE(row, std::string::npos) << cmd;
    const std::string line = readme.substr(row, readme.find('\n', row) - row);
    for (const std::string& o : OptionsIn(help.out)) {
      EXPECT_TRUE(Names(section, o)) << cmd << ": " << o << " is not in the manual page";
      EXPECT_TRUE(Names(line, o)) << cmd << ": " << o << " is not in the README's table";
    }
  }
  const auto main = RunTool({"--help"});
  const std::string options = man.substr(man.find("\n.SH OPTIONS"), man.find("\n.SH COMMANDS") - man.find("\n.SH OPTIONS"));
  const std::size_t global = readme.find("Global options");
  ASSERT_NE(global, std::string::npos);
  const std::string paragraph = readme.substr(global, readme.find("\n\n", global) - global);
  for (const std::string o : {"--trace", "--debug", "--version"}) {
    EXPECT_TRUE(Names(main.out, o)) << o;
    EXPECT_TRUE(Names(options, o)) << o << " is not in the manual page";
    EXPECT_TRUE(Names(paragraph, o)) << o << " is not in the README";
  }
}

// --version anywhere, alone or with a command: the tool's version and the
// library's version text, exit 0.
TEST(LdvtoolHelp, VersionBeforeOrAfterTheCommand) {
  const auto first = RunTool({"--version"});
  EXPECT_EQ(first.exitCode, 0);
  const std::string head = "ldvtool " VELMOR_TEST_VERSION "\n";
  ASSERT_EQ(first.out.rfind(head, 0), 0u) << first.out;
  EXPECT_GT(first.out.size(), head.size() + 1);  // the library's line
  EXPECT_EQ(first.out.back(), '\n');
  for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "--version"},
                                               std::vector<std::string>{"send", "SLTA/1", "--version", "--wait"}}) {
    const auto r = RunTool(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, first.out);
  }
}

struct UsageCase {
  std::vector<std::string> args;
  std::string says;
};

TEST(LdvtoolUsage, MistakesExitOneAndSayWhat) {
  const UsageCase cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"info"}, "info takes one DEVICE"},
      {{"send", "SLTA/1"}, "at least one message"},
      {{"send", "SLTA/1", "12GG"}, "'12GG' is not a message in hex"},
      {{"send", "SLTA/1", "120301AA"}, "its length byte says 3 bytes follow, but 2 do"},
      {{"send", "SLTA/1", "12"}, "its length byte says nothing"},
      {{"send", "SLTA/1", "1200", "--wait"}, "--wait needs a number"},
      {{"send", "SLTA/1", "1200", "--wait", "9999999999"}, "--wait needs a number"},
      {{"send", "SLTA/1", "1200", "--count", "4294967296"}, "--count needs a number"},
      {{"simulate"}, "slta or lps"},
      {{"simulate", "slta", "--neuron-id", "0102"}, "12 hex digits"},
      {{"simulate", "lps", "--fault", "silence"}, "unknown fault 'silence' for the LPS adapter"},
      {{"simulate", "slta", "--port", "0"}, "1..255"},
      {{"trace"}, "needs the FILE"},
      {{"trace", "x.log", "--follow", "--ladder"}, "--follow prints text only"},
      {{"demo", "--slow"}, "unknown argument --slow"},
      {{"list", "--all"}, "unknown argument --all"},
      {{"probe", "--baud", "fast"}, "--baud needs a baud rate"},  // checked before any port is searched
      {{"probe", "x"}, "'x' is no PORT: a COM number 1..255"},
      {{"probe", "256"}, "'256' is no PORT"},
      {{"probe", "3", "--baud", "fast"}, "--baud needs a baud rate"},
      {{"probe", "3", "4"}, "probe takes one PORT"},
      // A value missing in every form; one given as --opt=value.
      {{"send", "SLTA/1", "1200", "-w"}, "--wait needs a number of milliseconds"},
      {{"send", "SLTA/1", "1200", "-n", "x"}, "--count needs a number"},
      {{"simulate", "slta", "--port=0"}, "--port needs a COM port number 1..255"},
      {{"probe", "3", "-b"}, "--baud needs a baud rate"},
      {{"info", "SLTA/1", "--trace"}, "--trace needs a FILE"},
      // Typing mistakes get a suggestion: commands, options (the global ones
      // too), fault names (with the list of them), protocols.
      {{"lsit"}, "unknown command 'lsit'; did you mean 'list'?"},
      {{"--debug", "moniter", "SLTA/1"}, "unknown command 'moniter'; did you mean 'monitor'?"},
      {{"send", "SLTA/1", "1200", "--wiat", "5"}, "unknown argument --wiat; did you mean '--wait'?"},
      {{"probe", "3", "--jsno"}, "unknown argument --jsno; did you mean '--json'?"},
      {{"info", "SLTA/1", "--tarce=x.log"}, "unknown argument --tarce=x.log; did you mean '--trace'?"},
      {{"simulate", "slta", "--fault", "slience"},
       "unknown fault 'slience' for the SLTA adapter; did you mean 'silence'?\n"
       "  The SLTA adapter's faults: mute, wrong-id, no-loopback, checksum, header, silence, split, no-room.\n"},
      {{"simulate", "lps", "--fault=nack=2"},
       "did you mean 'nak'?\n  The LPS adapter's faults: mute, wrong-id, no-loopback, checksum, header, nak, no-ack, "
       "lose-ack.\n"},
      {{"simulate", "lsp"}, "simulate needs the protocol: slta or lps; did you mean 'lps'?"},
      {{"trace", "x.log", "--protocol", "slat"}, "--protocol needs slta or lps; did you mean 'slta'?"},
  };
  for (const auto& c : cases) {
    auto r = RunTool(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << "wanted: " << c.says << "\ngot: " << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

TEST(LdvtoolOpen, BadDeviceNamesExitTwoWithAnExample) {
  const UsageCase cases[] = {
      {{"info", "SLTA1"}, "'SLTA1' is not a device name: it needs a kind, a '/'"},
      {{"info", "slta/1"}, "unknown interface kind 'slta'"},
      {{"info", "SLTA/x"}, "names no serial port"},
      {{"info", "LPS/300"}, "names no serial port"},
      {{"info", "SLTA/4294967296"}, "names no serial port"},
      {{"info", "LPS/99999999999"}, "names no serial port"},
  };
  for (const auto& c : cases) {
    auto r = RunTool(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << "wanted: " << c.says << "\ngot: " << r.err;
    EXPECT_NE(r.err.find("/1"), std::string::npos) << r.err;  // an example to copy
  }
}

TEST(LdvtoolOpen, SharedInterfaceNamesItsSocketOrWhatIsWrongWithTheName) {
  const UsageCase cases[] = {
      {{"info", "NET/lon1"}, "no daemon ldvd answered at /nonexistent/velmor/lon1"},
      {{"send", "NET/.lon1", "70025566"}, "'.lon1' is no interface name of the daemon"},
      {{"monitor", "NET/" + std::string(60, 'a')}, "longer than the 63 characters"},
  };
  for (const auto& c : cases) {
    auto r = RunTool(c.args, {{"VELMOR_LDVD_DIR", "/nonexistent/velmor"}});
    EXPECT_EQ(r.exitCode, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << "wanted: " << c.says << "\ngot: " << r.err;
    EXPECT_NE(r.err.find("VELMOR_LDVD_DIR"), std::string::npos) << r.err;
  }
}

TEST(LdvtoolOpen, MissingPortNamesItsDeviceAndTheSettingToFixIt) {
  auto r = RunTool({"info", "LPS/200:38400"}, {{"VELMOR_COM200", "/nonexistent/ttyLON"}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("serial port COM200 is /nonexistent/ttyLON, which does not exist"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("export VELMOR_COM200="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ldvtool simulate lps --port 200"), std::string::npos) << r.err;

  // Without the variable the default device is named.
  auto d = RunTool({"info", "SLTA/77"}, {{"VELMOR_COM77", ""}});
  EXPECT_EQ(d.exitCode, 2);
  EXPECT_NE(d.err.find("/dev/ttyS76"), std::string::npos) << d.err;
}

// The message names the device that the library tried, and which of the
// port map's sources said so.
TEST(LdvtoolOpen, MissingPortIsNamedWithWhereItsMappingComesFrom) {
  const auto dir = std::filesystem::temp_directory_path() / ("ldvtool-cli-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string reg = (dir / "ports.reg").string();
  std::ofstream(reg) << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Velmor\\Ports]\n\"COM7\"=\"/nonexistent/tty\"\n";
  struct Case {
    std::map<std::string, std::string> env;
    std::string path, from;
  };
  const Case cases[] = {
      {{{"VELMOR_REGISTRY", reg}, {"VELMOR_COM7", ""}},
       "/nonexistent/tty",
       "comes from the registry: value COM7 under HKLM\\Software\\Velmor\\Ports (VELMOR_REGISTRY=" + reg + ")."},
      {{{"VELMOR_REGISTRY", reg}, {"VELMOR_COM7", "/nonexistent/env"}},
       "/nonexistent/env",
       "comes from the environment: VELMOR_COM7=/nonexistent/env."},
      {{{"VELMOR_REGISTRY", ""}, {"VELMOR_COM7", ""}}, "/dev/ttyS6", "is the default"},
  };
  for (const Case& c : cases) {
    auto r = RunTool({"info", "SLTA/7"}, c.env);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("serial port COM7 is " + c.path + ", which does not exist.\n  That mapping " + c.from),
              std::string::npos)
        << r.err;
  }
  std::filesystem::remove_all(dir);
}

// A refused baud rate is named: a badly written one before the port is
// looked at (the port here does not exist), one the port does not take on a
// real pseudo-terminal. Either way exit 2 and an example to copy.
TEST(LdvtoolOpen, RefusedBaudRateIsNamed) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string pty = ptsname(master);
  struct Case {
    std::string device, port, says;
  };
  const Case cases[] = {
      {"SLTA/5:abc", "/nonexistent/tty", "cannot open SLTA/5:abc: 'abc' is no baud rate."},
      {"LPS/5:-19200", "/nonexistent/tty", "cannot open LPS/5:-19200: '-19200' is no baud rate."},
      {"SLTA/5:0", "/nonexistent/tty", "'0' is no baud rate."},
      {"SLTA/5:99999999999", "/nonexistent/tty", "'99999999999' is no baud rate."},
      {"SLTA/5:", "/nonexistent/tty", "cannot open SLTA/5:: no baud rate follows the ':'."},
      {"SLTA/5:12345", pty, "cannot open SLTA/5:12345: " + pty + " (COM5) does not take the baud rate 12345."},
      {"LPS/5:7", pty, "cannot open LPS/5:7: " + pty + " (COM5) does not take the baud rate 7."},
  };
  for (const Case& c : cases) {
    auto r = RunTool({"info", c.device}, {{"VELMOR_COM5", c.port}});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << "wanted: " << c.says << "\ngot: " << r.err;
    EXPECT_NE(r.err.find(c.device.substr(0, c.device.find(':')) + ":38400"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("serial port"), std::string::npos) << r.err;
  }
  close(master);
}

// What is wrong is named, not the port: a port number with a leading zero
// (which the library refuses) on a port that works, and a device that is no
// terminal.
TEST(LdvtoolOpen, LeadingZeroAndNonTerminalAreNamed) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string pty = ptsname(master);
  struct Case {
    std::string device, port, says;
  };
  const Case cases[] = {
      {"SLTA/05", pty, "'SLTA/05' names no serial port: the port number is written without a leading\n  zero, e.g. SLTA/5."},
      {"LPS/005:38400", pty, "'LPS/005:38400' names no serial port: the port number is written without"},
      {"SLTA/5", "/dev/null", "cannot open SLTA/5: /dev/null (COM5) is no terminal device, so no serial port."},
  };
  for (const Case& c : cases) {
    auto r = RunTool({"info", c.device}, {{"VELMOR_COM5", c.port}});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << "wanted: " << c.says << "\ngot: " << r.err;
    EXPECT_EQ(r.err.find("did not open as a serial port"), std::string::npos) << r.err;
  }
  close(master);
}

TEST(LdvtoolOpen, UnregisteredDriverPointsAtTheRegistry) {
  auto r = RunTool({"info", "LDV/LON7:"}, {{"VELMOR_REGISTRY", ""}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("cannot open LDV/LON7:: no stream driver is registered for LON7:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("VELMOR_REGISTRY, which is not set"), std::string::npos) << r.err;
}

TEST(LdvtoolTrace, UnreadableLogAndUnwritableTraceExitFive) {
  auto r = RunTool({"trace", "/nonexistent/velmor.log"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.err.find("cannot read trace log /nonexistent/velmor.log"), std::string::npos) << r.err;
  // A directory is no log, for every form of the command.
  const std::string dir = std::filesystem::temp_directory_path().string();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"trace", dir},
                                               {"trace", dir, "--ladder"},
                                               {"trace", dir, "--follow"}}) {
    auto d = RunTool(args);
    EXPECT_EQ(d.exitCode, 5) << args.back();
    EXPECT_NE(d.err.find("cannot read trace log " + dir + ": Is a directory"), std::string::npos) << d.err;
    EXPECT_EQ(d.out, "");
  }
  auto w = RunTool({"--trace", "/nonexistent/dir/t.log", "info", "SLTA/1"});
  EXPECT_EQ(w.exitCode, 5);
  EXPECT_NE(w.err.find("cannot open the trace log"), std::string::npos) << w.err;
}

}  // namespace

namespace {

// A mask line of /proc/PID/status ("SigBlk:", "ShdPnd:") as bits.
std::uint64_t StatusMask(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
  return 0;
}

constexpr std::uint64_t Bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// A command blocked in a system call (the trace log is a FIFO that nobody
// reads, so its open never returns) still ends: at a second stop signal, or
// when the first has had its few seconds, with 128 + the signal's number.
TEST(LdvtoolStop, ASecondSignalOrTheTimeEndsABlockedCommand) {
  struct Case {
    std::vector<int> signals;
    int exitCode;
  };
  const Case cases[] = {{{SIGINT, SIGINT}, 130}, {{SIGTERM, SIGTERM}, 143}, {{SIGINT, SIGTERM}, 143}, {{SIGHUP}, 129}};
  const auto dir = std::filesystem::temp_directory_path() / ("ldvtool-stop-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "trace.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const Case& c : cases) {
    tooltest::Process p({tooltest::Ldvtool(), "--trace", fifo, "info", "SLTA/1"});
    ASSERT_TRUE(p.Started());
    // Until the tool blocks the stop signals, one would end it as by default.
    const std::uint64_t stops = Bit(SIGINT) | Bit(SIGTERM) | Bit(SIGHUP);
    for (int i = 0; i < 1000 && (StatusMask(p.Pid(), "SigBlk:") & stops) != stops; ++i) usleep(10000);
    ASSERT_EQ(StatusMask(p.Pid(), "SigBlk:") & stops, stops);
    for (int sig : c.signals) {
      p.Signal(sig);  // each taken before the next is sent, so that two never merge into one
      for (int i = 0; i < 1000 && StatusMask(p.Pid(), "ShdPnd:") != 0; ++i) usleep(10000);
    }
    const auto r = p.Wait(std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.signals.size() << " signal(s), the last " << c.signals.back();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
