// Traffic without hardware, through ldvtool: the simulated interfaces'
// numbered traffic counted by monitor --count-gaps, their scripts' errors,
// and replay of a trace log against a simulated adapter.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "sim/slta_adapter.h"
#include "tools/tool_process.h"

using tooltest::RunTool;

namespace {

class Traffic : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("ldvtool-traffic-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A trace log as the library writes it: UTF-16LE, CR LF after each line.
  std::string WriteLog(const std::string& name, const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines)
      for (char c : line + "\r\n") bytes += std::string{c, '\0'};
    return Write(name, bytes);
  }
  std::filesystem::path dir;
};

// At a rate the line carries nothing is lost: the serial kind (an adapter
// in this process) and the native one (VELMOR_SIM_TRAFFIC in the ldvtool
// process), with the text summary and the JSON one.
TEST_F(Traffic, MonitorCountsTheSimulatedTrafficWithoutLoss) {
  sim::SltaAdapter adapter;
  adapter.SetTraffic({100, 0});
  ASSERT_TRUE(adapter.Start());
  auto r = RunTool({"monitor", "SLTA/42", "--count-gaps", "-n", "100"}, {{"VELMOR_COM42", adapter.SlavePath()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\ncount-gaps: 100 numbered messages \(\d+ to \d+\) of 100, 0 lost in 0 gaps, 0 repeated\n)")))
      << r.out;
  EXPECT_EQ(r.out.find("gap:"), std::string::npos) << r.out;
  EXPECT_EQ(adapter.Counters().originDropped, 0u);

  r = RunTool({"monitor", "MIP/SIM7", "--json", "--count", "100"}, {{"VELMOR_SIM_TRAFFIC", "100:20"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);  // stdout holds the JSON only
  EXPECT_EQ(j["device"], "MIP/SIM7");
  EXPECT_EQ(j["numbered"], 100);
  EXPECT_EQ(j["first"], 0);
  EXPECT_EQ(j["last"], 99);
  EXPECT_EQ(j["lost"], 0);
  EXPECT_EQ(j["repeated"], 0);
}

// The program: `simulate` with traffic and a script serves another ldvtool
// process, and says at the end what its network side sent.
TEST_F(Traffic, SimulateSendsItsTrafficAndScriptToAnotherProgram) {
  const std::string script = Write("first.script", "# first of all\n0 71 01 AA\n");
  tooltest::Process sim({tooltest::Ldvtool(), "simulate", "lps", "--port", "43", "--traffic", "100:8", "--script", script});
  ASSERT_TRUE(sim.WaitFor("Ctrl-C stops the adapter.\n")) << sim.Err();
  std::smatch path;
  const std::string out = sim.Out();
  ASSERT_TRUE(std::regex_search(out, path, std::regex("export VELMOR_COM43=(\\S+)"))) << out;
  auto r = RunTool({"monitor", "LPS/43", "--count-gaps", "-n", "41"}, {{"VELMOR_COM43", path[1]}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("71 01 AA"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("70 06 00 00 00 05 06 07"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\ncount-gaps: 40 numbered messages \(\d+ to \d+\) of 41, 0 lost in 0 gaps)")))
      << r.out;
  sim.Signal(SIGINT);
  const auto end = sim.Wait();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_TRUE(std::regex_search(end.out, std::regex(R"(\nNetwork side: \d+ messages sent to the host, 0 lost for want of room\n)")))
      << end.out;
}

// Losses are seen: the adapter's room is exceeded while the host is busy
// elsewhere (the clock moved an hour on, with no host reading).
TEST_F(Traffic, MonitorReportsTheGapOfTrafficLostForWantOfRoom) {
  sim::SltaAdapter adapter;
  adapter.SetTraffic({10, 6});
  ASSERT_TRUE(adapter.Start());
  const std::map<std::string, std::string> env{{"VELMOR_COM42", adapter.SlavePath()}};
  auto r = RunTool({"monitor", "SLTA/42", "-n", "1"}, env);  // the first open starts the traffic
  ASSERT_EQ(r.exitCode, 0) << r.err;
  adapter.AdvanceClock(std::chrono::hours(1));
  ASSERT_TRUE(adapter.WaitAdapterBytes(1, std::chrono::seconds(5)));
  r = RunTool({"monitor", "SLTA/42", "--count-gaps", "-n", "80"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto dropped = adapter.Counters().originDropped;
  EXPECT_GT(dropped, 30000u);
  EXPECT_NE(r.out.find(" lost in 1 gap, 0 repeated"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("messages lost, "), std::string::npos) << r.out;
}

TEST_F(Traffic, ABadScriptLineIsAnErrorWithItsNumber) {
  const std::string script = Write("bad.script", "# times in ms\n0 70 02 55 66\n20 70 02 55\n");
  auto r = RunTool({"simulate", "slta", "--script", script});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.err.find(script + ": line 3: the length byte says 2 bytes follow, but 1 do"), std::string::npos)
      << r.err;
  r = RunTool({"simulate", "lps", "--traffic", "10:300"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("needs a SIZE of 6..256 bytes"), std::string::npos) << r.err;
  r = RunTool({"info", "MIP/SIM8"}, {{"VELMOR_SIM_SCRIPT", script}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("VELMOR_SIM_SCRIPT: the script " + script + ": line 3:"), std::string::npos) << r.err;
}

// The native interface's script, in order, on the ldvtool process's clock.
TEST_F(Traffic, NativeScriptArrivesInOrder) {
  const std::string script = Write("ok.script", "0 71 01 01\n0 71 01 02\n200 71 01 03\n");
  auto r = RunTool({"monitor", "MIP/SIM9", "-n", "3"}, {{"VELMOR_SIM_SCRIPT", script}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto a = r.out.find("71 01 01"), b = r.out.find("71 01 02"), c = r.out.find("71 01 03");
  ASSERT_NE(c, std::string::npos) << r.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// A log recorded by ldvtool itself, replayed: the adapter gets what it got
// then (a message longer than one trace line among them).
TEST_F(Traffic, ReplayOfARecordedLogSendsWhatWasRecorded) {
  sim::SltaAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  const std::map<std::string, std::string> env{{"VELMOR_COM42", adapter.SlavePath()}};
  const std::string log = (dir / "recorded.log").string();
  std::string longMessage = "7026";
  for (int i = 0; i < 38; ++i) longMessage += "A5";
  auto r = RunTool({"--trace", log, "send", "SLTA/42", "120301AABB", longMessage, "7100"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(adapter.WaitHostMessages(4, std::chrono::seconds(5)));
  const auto recorded = adapter.HostMessages();
  adapter.Model().ClearReceived();
  r = RunTool({"replay", log, "SLTA/42"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("replayed 3 of 3 messages to SLTA/42"), std::string::npos) << r.out;
  ASSERT_TRUE(adapter.WaitHostMessages(4, std::chrono::seconds(5)));
  EXPECT_EQ(adapter.HostMessages(), recorded);  // the replay's own Neuron-ID request, then the three
}

// A hand-made log: its open's Neuron-ID request is left out, the spacing
// runs across midnight (checked from below only: a busy machine only adds).
TEST_F(Traffic, ReplayKeepsTheSpacingAcrossMidnightAndRefusesOverlappingOpens) {
  sim::SltaAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  const std::map<std::string, std::string> env{{"VELMOR_COM42", adapter.SlavePath()}};
  const std::string request = "22 13 70 08 05 7F 00 00 00 00 00 00 00 00 00 00 6D 01 00 00 06";
  const std::string log = WriteLog("midnight.log", {
                                                       "w 23:59:59.700  1  > 0000  " + request,
                                                       "r 23:59:59.750  0  < 0000  16 15",
                                                       "o 23:59:59.760  0  SLTA/1",
                                                       "w 23:59:59.900  1  > 0000  70 02 01 02",
                                                       "w 23:59:59.950  0  > 0000  70 02 09 09",
                                                       "w 00:00:00.300  1  > 0000  70 02 03 04",
                                                       "c 00:00:01.000  0",
                                                   });
  auto r = RunTool({"replay", log, "SLTA/42"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(adapter.WaitHostMessages(3, std::chrono::seconds(5)));
  const auto got = adapter.HostMessages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], (sim::Bytes{0x70, 0x02, 0x01, 0x02}));
  EXPECT_EQ(got[2], (sim::Bytes{0x70, 0x02, 0x03, 0x04}));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"((\d\d):(\d\d):(\d\d)\.(\d{3})  sent \(log 23:59:59.900[\s\S]*?\n(\d\d):(\d\d):(\d\d)\.(\d{3})  sent \(log 00:00:00.300)")))
      << r.out;
  const auto ms = [&](int i) {
    return ((std::stoi(m[i]) * 60 + std::stoi(m[i + 1])) * 60 + std::stoi(m[i + 2])) * 1000 + std::stoi(m[i + 3]);
  };
  const int spacing = (ms(5) - ms(1) + 86400000) % 86400000;
  EXPECT_GE(spacing, 390) << r.out;

  const std::string overlapping = WriteLog("overlap.log", {
                                                               "o 10:00:00.000  0  SLTA/1",
                                                               "w 10:00:00.100  1  > 0000  70 02 01 02",
                                                               "o 10:00:00.200  0  LPS/2",
                                                               "c 10:00:00.300  0",
                                                           });
  adapter.Model().ClearReceived();
  adapter.ClearRecord();
  r = RunTool({"replay", overlapping, "SLTA/42"}, env);
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.err.find("cannot be replayed: line 3: an open while the one of line 1 is still in force"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(adapter.HostBytes().empty());  // refused before the device was opened
}

}  // namespace
