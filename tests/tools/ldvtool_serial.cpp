// ldvtool on serial interfaces: info, send, monitor and the trace log,
// against simulated adapters in this process (the child reaches them by
// VELMOR_COMn), and `ldvtool simulate` serving another ldvtool process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "sim/lps_adapter.h"
#include "sim/slta_adapter.h"
#include "tools/tool_process.h"

using tooltest::Process;
using tooltest::RunTool;

namespace {

// Drives ldvtool child processes over simulated serial lines and checks their output, exit codes
// and the bytes that reach the adapter. Kind selects the protocol, and the Serial tests run once
// for each of the two kinds. SetUp starts the adapter in the test process and puts its path in
// env, so a test can act on both ends: it starts a child with RunTool or Process, then inspects or
// disturbs the adapter. The Simulate tests have ldvtool itself play the adapter and take the path
// from its printed output. Long-running children must print their ready line before a test sends
// data or signals.
struct Kind {
  const char* name;  // "SLTA" / "LPS"
  bool lps;
};
// Printed by its name, so that test names stay the same from build to build.
inline void PrintTo(const Kind& c, std::ostream* os) { *os << c.name; }

class Serial : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam().lps)
      adapter = std::make_unique<sim::LpsAdapter>();
    else
      adapter = std::make_unique<sim::SltaAdapter>();
    // A failure here keeps the test body from running. The path is taken only after the start, and
    // the 42 in COM42 has to match the one in the device name.
    ASSERT_TRUE(adapter->Start());
    env = {{"VELMOR_COM42", adapter->SlavePath()}};
    device = std::string(GetParam().name) + "/42";
  }
  std::unique_ptr<sim::LineAdapter> adapter;
  std::map<std::string, std::string> env;
  std::string device;
};

TEST_P(Serial, InfoPrintsDescriptionAndNeuronId) {
  // Set before the child starts, because the tool queries the ID when it opens the device. The
  // value differs from 05 01 23 45 67 89, which the monitor test sees without setting one.
  adapter->Model().SetNeuronId({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB});
  auto r = RunTool({"info", device}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(GetParam().lps ? ": Serial LPS protocol" : ": Serial SLTA/2 protocol"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Neuron ID:   01 23 45 67 89 AB"), std::string::npos) << r.out;

  // --debug: the trace lines of the library, serial bytes included, on stderr.
  auto d = RunTool({"--debug", "info", device}, env);
  ASSERT_EQ(d.exitCode, 0) << d.err;
  // Trace lines end in CR LF here, on stderr; the trace command's output further down is matched
  // with a plain line feed.
  EXPECT_TRUE(std::regex_search(d.err, std::regex("VELMOR: o [0-9:.]+  0  " + device + "\r\n"))) << d.err;
  EXPECT_TRUE(std::regex_search(d.err, std::regex(R"(VELMOR: > [0-9:.]+  0  > 0000  01)"))) << d.err;
}

TEST_P(Serial, SendWritesEachMessageAndPrintsTheReplies) {
  auto r = RunTool({"send", device, "120301AABB", "70:02:55:66", "--wait", "5000", "--count", "2"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Both reached the interface, in order, after the Neuron-ID query.
  auto got = adapter->HostMessages();
  // Index 0 is the Neuron-ID query, so the messages given on the command line start at index 1.
  // The size is asserted first because the lines below index into the list.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], (sim::Bytes{0x12, 0x03, 0x01, 0xAA, 0xBB}));
  EXPECT_EQ(got[2], (sim::Bytes{0x70, 0x02, 0x55, 0x66}));
  EXPECT_NE(r.out.find("sent      12 03 01 AA BB   (cmd 12 message, tx queue, L=3)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("received  12 03 01 AA BB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("received  70 02 55 66"), std::string::npos) << r.out;
}

TEST_P(Serial, SendWithoutWaitStillGetsTheMessageOut) {
  // With the loopback off no reply comes back, so only the adapter's own record can show that the
  // message went out.
  adapter->Model().SetLoopback(false);
  auto r = RunTool({"send", device, "1403DEADBE"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Two messages are the query and the one sent. The wait allows for the adapter taking in the
  // bytes only after the child has ended.
  ASSERT_TRUE(adapter->WaitHostMessages(2, std::chrono::seconds(5)));
  EXPECT_EQ(adapter->HostMessages()[1], (sim::Bytes{0x14, 0x03, 0xDE, 0xAD, 0xBE}));
}

TEST_P(Serial, MonitorPrintsArrivalsUntilSigintAndCloses) {
  // Both rounds use the same adapter, so the second also shows that the port can be opened again
  // after the first monitor closed it.
  for (int sig : {SIGINT, SIGTERM}) {
    Process p({tooltest::Ldvtool(), "monitor", device}, env);
    ASSERT_TRUE(p.WaitFor("monitoring " + device + " (Neuron ID 05 01 23 45 67 89); Ctrl-C stops\n")) << p.Err();
    ASSERT_TRUE(adapter->SendToHost({0x16, 0x02, 0x10, 0x20}));
    ASSERT_TRUE(adapter->SendToHost({0x50, 0x00}));
    // Waiting for the second message is enough: the first was sent before it, and its line is
    // checked in the full output below.
    ASSERT_TRUE(p.WaitFor("50 00   (cmd 50 reset, L=0)")) << p.Out() << p.Err();
    p.Signal(sig);
    auto r = p.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d  16 02 10 20   \(cmd 16 message, response, L=2\))")))
        << r.out;
    EXPECT_NE(r.out.find("closed " + device), std::string::npos) << r.out;
  }
}

// A port that one ldvtool holds: a second one exits 2 naming the holder,
// and list shows who holds it, until the holder ends.
TEST_P(Serial, APortInUseNamesItsHolderInOpenAndList) {
  Process holder({tooltest::Ldvtool(), "monitor", device}, env);
  // The holder must have the port open before the second process tries it, or the two would race
  // for it.
  ASSERT_TRUE(holder.WaitFor("Ctrl-C stops\n")) << holder.Err();
  const std::string pid = std::to_string(holder.Pid());
  auto info = RunTool({"info", device}, env);
  EXPECT_EQ(info.exitCode, 2) << info.err;
  EXPECT_NE(info.err.find("ldvtool: cannot open " + device + ": COM42 (" + adapter->SlavePath() +
                          ") is in use by process " + pid + " (ldvtool)."),
            std::string::npos)
      << info.err;
  auto list = RunTool({"list"}, env);
  // The path goes into the pattern unescaped, which works for names such as /dev/pts/3; the
  // parentheses around ldvtool are escaped because they are meant literally.
  EXPECT_TRUE(std::regex_search(list.out, std::regex("  COM42 +" + adapter->SlavePath() +
                                                      " +environment +in use by process " + pid + " \\(ldvtool\\)\n")))
      << list.out;
  auto json = RunTool({"list", "--json"}, env);
  nlohmann::json j;
  ASSERT_NO_THROW(j = nlohmann::json::parse(json.out)) << json.out;
  auto holderOf42 = [](const nlohmann::json& all) {
    for (const auto& e : all["com_map"])
      if (e["port"] == 42) return e["in_use_by"];
    // A text instead of null, so that a missing COM42 entry cannot pass for a free port in the
    // last check.
    return nlohmann::json("COM42 not listed");
  };
  EXPECT_EQ(holderOf42(j), (nlohmann::json{{"pid", holder.Pid()}, {"command", "ldvtool"}})) << json.out;
  holder.Signal(SIGTERM);
  // The list is asked again only after the holder has ended; before that it could still be named.
  EXPECT_EQ(holder.Wait().exitCode, 0);
  json = RunTool({"list", "--json"}, env);
  ASSERT_NO_THROW(j = nlohmann::json::parse(json.out)) << json.out;
  EXPECT_TRUE(holderOf42(j).is_null()) << json.out;
}

// An adapter that goes away under monitor: exit 3, and it says so.
TEST_P(Serial, MonitorSaysThatTheAdapterWentAway) {
  Process p({tooltest::Ldvtool(), "monitor", device}, env);
  // Once this line is out the device is open, so the loss hits a running monitor and not an open
  // in progress.
  ASSERT_TRUE(p.WaitFor("Ctrl-C stops\n")) << p.Err();
  adapter->Stop();
  // From here on the fixture's pointer is null, and nothing below may use the adapter.
  adapter.reset();
  auto r = p.Wait();
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_NE(r.err.find("ldvtool: " + device + " has failed: the adapter went away or stopped answering"),
            std::string::npos)
      << r.err;
  // The text for a failed open must not turn up when the device fails later on.
  EXPECT_EQ(r.err.find("for an open"), std::string::npos) << r.err;
}

TEST_P(Serial, TraceOptionRecordsTheLineAndTheLadderReadsIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("ldvtool-serial-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "t.log").string();
  auto r = RunTool({"--trace", log, "send", device, "70025566", "--wait", "5000", "--count", "1"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The trace command gets no environment: it works from the log file alone.
  auto text = RunTool({"trace", log});
  ASSERT_EQ(text.exitCode, 0);
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(w \d\d:\d\d:\d\d\.\d\d\d  1  > 0000  70 02 55 66\n)"))) << text.out;
  EXPECT_TRUE(std::regex_search(text.out, std::regex("o [0-9:.]+  0  " + device + "\n"))) << text.out;
  auto ladder = RunTool({"trace", log, "--ladder"});
  ASSERT_EQ(ladder.exitCode, 0);
  if (GetParam().lps) {
    // In 03 FC 70 55 66 D5, 03 matches the command and its two data bytes, 03 + FC is FF, and 70 +
    // 55 + 66 + D5 is 200 in hex, so the low byte is zero. The SLTA frame below has the same six
    // bytes without the 01 01 in front.
    EXPECT_TRUE(std::regex_search(ladder.out, std::regex(R"(\|-- frame seq 1: cmd 70, L=2 -+>\|  01 01 03 FC 70 55 66 D5)")))
        << ladder.out;
    EXPECT_TRUE(std::regex_search(ladder.out, std::regex(R"(\|<-+ ACK --\|  06)"))) << ladder.out;
  } else {
    EXPECT_TRUE(std::regex_search(ladder.out, std::regex(R"(\|-- frame cmd 70, L=2 -+>\|  03 FC 70 55 66 D5)")))
        << ladder.out;
    EXPECT_TRUE(std::regex_search(ladder.out, std::regex(R"(\|<-+ go-ahead --\|  FE)"))) << ladder.out;
  }
  // No byte on the line may be left over that the ladder could not place in the exchange.
  EXPECT_EQ(ladder.out.find("stray"), std::string::npos) << ladder.out;
  std::filesystem::remove_all(dir);
}

// The forms of the command line: a value after '=' or as the next word,
// short options with their value attached or apart, the global options
// before or after the command. The wait is long: only --count can end it
// within the run's time-out, and only --wait prints the reply.
TEST_P(Serial, OptionFormsAndGlobalOptionsAnywhere) {
  const auto dir = std::filesystem::temp_directory_path() / ("ldvtool-forms-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "t.log").string();
  const std::vector<std::vector<std::string>> cases = {
      {"send", device, "70025566", "--wait=60000", "--count=1"},
      {"send", "-w", "60000", "-n", "1", device, "70025566"},
      {"send", device, "70025566", "-w60000", "-n1", "--trace", log},
      {"--trace=" + log, "send", device, "70025566", "--wait", "60000", "-n", "1", "--debug"},
  };
  for (const auto& args : cases) {
    // A log left by an earlier case would make an untraced one look traced. Removing a file that
    // does not exist is no error.
    std::filesystem::remove(log);
    auto r = RunTool(args, env);
    EXPECT_EQ(r.exitCode, 0) << args[0] << " ...: " << r.err;
    EXPECT_NE(r.out.find("received  70 02 55 66"), std::string::npos) << r.out;
    // The path is either a word of its own, as in the third case, or joined to the option, as in
    // the fourth; the first two cases must leave no log.
    const bool traced = std::find(args.begin(), args.end(), log) != args.end() || args[0] == "--trace=" + log;
    // The existence test comes first because file_size throws for a missing file.
    EXPECT_EQ(std::filesystem::exists(log) && std::filesystem::file_size(log) > 0, traced) << args[0] << " ...";
  }
  std::filesystem::remove_all(dir);
}

// The last argument names each instance after its kind, which gives test names ending in /SLTA and
// /LPS.
INSTANTIATE_TEST_SUITE_P(Kinds, Serial, ::testing::Values(Kind{"SLTA", false}, Kind{"LPS", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// `ldvtool simulate` serves another ldvtool process through the setting it prints.
TEST(Simulate, ServesAnotherProgramThroughTheSettingItPrints) {
  for (std::string proto : {"slta", "lps"}) {
    Process sim({tooltest::Ldvtool(), "simulate", proto, "--port", "5", "--neuron-id", "0A0B0C0D0E0F", "--baud",
                 "115200", "--ladder"});
    ASSERT_TRUE(sim.WaitFor("Ctrl-C stops the adapter.\n")) << sim.Err();
    std::smatch m;
    // The match results point into this string, so it has to outlive every use of m.
    const std::string out = sim.Out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(  export VELMOR_COM5=(/dev/pts/\d+)\n)"))) << out;
    const std::string kind = proto == "lps" ? "LPS" : "SLTA";
    // The suggested command carries the port and the baud rate from the options, and the next step
    // runs that same device name.
    EXPECT_NE(out.find("  ldvtool info " + kind + "/5:115200\n"), std::string::npos) << out;
    auto info = RunTool({"info", kind + "/5:115200"}, {{"VELMOR_COM5", m[1].str()}});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("Neuron ID:   0A 0B 0C 0D 0E 0F"), std::string::npos) << info.out;
    sim.Signal(SIGINT);
    auto r = sim.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("stopped\nAdapter counters:"), std::string::npos) << r.out;
    // One pattern serves both protocols: the LPS ladder prints "frame seq 0: cmd 16", the SLTA one
    // "frame cmd 16".
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(<-+ frame (seq 0: )?cmd 16 message, response, L=21)"))) << r.out;
  }
}

// An interface that never answers: exit 3, and the message says what to check.
TEST(Simulate, MuteFaultMakesTheOpenFailWithNoAnswer) {
  Process sim({tooltest::Ldvtool(), "simulate", "slta", "--port", "6", "--fault", "mute"});
  ASSERT_TRUE(sim.WaitFor("Ctrl-C stops the adapter.\n")) << sim.Err();
  std::smatch m;
  const std::string out = sim.Out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(VELMOR_COM6=(/dev/pts/\d+))")));
  auto info = RunTool({"info", "SLTA/6"}, {{"VELMOR_COM6", m[1].str()}});
  // Exit code 3 sets a silent interface apart from a port that cannot be had, which gives 2 in the
  // port-in-use test.
  EXPECT_EQ(info.exitCode, 3) << info.err;
  EXPECT_NE(info.err.find("cannot open SLTA/6: it opened, but the interface did not answer the Neuron-ID query"), std::string::npos)
      << info.err;
  EXPECT_NE(info.err.find("baud rate (e.g. SLTA/6:38400)"), std::string::npos) << info.err;
  sim.Signal(SIGTERM);
  // The fault concerns only the answers on the line; the simulator itself still stops in the
  // normal way.
  EXPECT_EQ(sim.Wait().exitCode, 0);
}

}  // namespace
