// Finding the interface: `ldvtool probe` against simulated adapters whose line
// rate the test does not tell it (the adapters lose what arrives at another
// rate, as a real line does) and against a port where nothing answers, and
// `ldvtool list` with the port map, registered drivers and a system tree.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "sim/lps_adapter.h"
#include "sim/slta_adapter.h"
#include "tools/tool_process.h"

using tooltest::RunTool;

namespace {

std::unique_ptr<sim::LineAdapter> StartAdapter(bool lps, unsigned baud) {
  std::unique_ptr<sim::LineAdapter> a;
  if (lps) a = std::make_unique<sim::LpsAdapter>();
  else a = std::make_unique<sim::SltaAdapter>();
  a->SetBaudRate(baud);
  a->SetLineRateCheck(true);
  if (!a->Start()) return nullptr;
  return a;
}

TEST(Probe, FindsAnSltaAdapterByItsComNumber) {
  auto adapter = StartAdapter(false, 38400);
  ASSERT_TRUE(adapter);
  auto r = RunTool({"probe", "5"}, {{"VELMOR_COM5", adapter->SlavePath()}}, std::chrono::seconds(60));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("COM5 is " + adapter->SlavePath() + ". That mapping comes from the environment"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("SLTA/5:38400 answers: SLTA/2 at 38400 baud, Neuron ID 05 01 23 45 67 89\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Use the device name SLTA/5:38400\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");  // no progress lines into a pipe
  // It stopped at the first answer: nothing at 38400 went out as LPS.
  EXPECT_EQ(adapter->Counters().badHeaders + adapter->Counters().strayBytes, 0u);
}

// On a terminal, each try prints a line on stderr as it ends.
TEST(Probe, PrintsAProgressLinePerTryOnATerminal) {
  auto adapter = StartAdapter(false, 19200);
  ASSERT_TRUE(adapter);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char terminal[128];
  ASSERT_EQ(ptsname_r(master, terminal, sizeof terminal), 0);
  const std::string setting = "VELMOR_COM5=" + adapter->SlavePath();
  std::vector<std::string> argv = {tooltest::Ldvtool(), "probe", "5"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envs = {setting};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("VELMOR_COM5=", 0) != 0) envs.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, terminal, O_RDWR | O_NOCTTY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  std::string err;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (err.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) err.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^trying SLTA/5:19200 +\.\.\. answered \(\d+\.\d s\)\r?\n)")))
      << err;
}

// By a device path, with --all and two rates, as JSON: every try is listed,
// the one that answered is the device to use, with the setting that maps it.
TEST(Probe, FindsAnLpsAdapterByItsPathAsJson) {
  auto adapter = StartAdapter(true, 38400);
  ASSERT_TRUE(adapter);
  const std::string path = adapter->SlavePath();
  auto r = RunTool({"probe", path, "--baud", "19200", "--baud", "38400", "--all", "--json"}, {},
                   std::chrono::seconds(60));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\"export\": \"VELMOR_COM(\\d+)=" + path + "\""))) << r.out;
  const std::string n = m[1];
  EXPECT_NE(r.out.find("\"device\": \"LPS/" + n + ":38400\",\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"neuron_id\": \"050123456789\""), std::string::npos) << r.out;
  for (const std::string& t : {"SLTA/" + n + ":19200\", \"protocol\": \"SLTA/2\", \"baud\": 19200, \"result\": \"no answer\"",
                               "LPS/" + n + ":19200\", \"protocol\": \"LPS\", \"baud\": 19200, \"result\": \"no answer\"",
                               "SLTA/" + n + ":38400\", \"protocol\": \"SLTA/2\", \"baud\": 38400, \"result\": \"no answer\"",
                               "LPS/" + n + ":38400\", \"protocol\": \"LPS\", \"baud\": 38400, \"result\": \"answered\""})
    EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n" << r.out;
  EXPECT_EQ(r.out.find("\"result\": \"answered\""), r.out.rfind("\"result\": \"answered\"")) << r.out;
}

TEST(Probe, NothingAnsweringExitsThreeAndSaysWhatWasTried) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char slave[128];
  ASSERT_EQ(ptsname_r(master, slave, sizeof slave), 0);
  auto r = RunTool({"probe", "9", "--baud", "19200"}, {{"VELMOR_COM9", slave}}, std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_NE(r.err.find(std::string("no adapter answered on COM9 (") + slave +
                       "): tried SLTA/2 and LPS at 19200 baud."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Use the device name"), std::string::npos) << r.out;
  close(master);

  // A port that is not there is an open failure, named with its mapping.
  auto missing = RunTool({"probe", "9"}, {{"VELMOR_COM9", "/nonexistent/tty"}});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("COM9 is /nonexistent/tty, which does not exist.\n"
                             "  That mapping comes from the environment"),
            std::string::npos)
      << missing.err;
}

// Without PORT, probe searches every port that list shows, all at once: an
// SLTA adapter at 19200 baud answers on its first try, and an LPS adapter
// at 38400 and a pseudo-terminal with nothing behind it send no byte back
// then, so they are silent; with --all each search goes on and the LPS
// adapter is found. A device path that is not there gets the plain answer.
TEST(Probe, WithoutAPortSearchesEveryListedPortAtOnce) {
  auto slta = StartAdapter(false, 19200);
  auto lps = StartAdapter(true, 38400);
  ASSERT_TRUE(slta && lps);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char silent[128];
  ASSERT_EQ(ptsname_r(master, silent, sizeof silent), 0);
  const auto root = std::filesystem::temp_directory_path() / ("ldvtool-probe-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);  // a system tree without ports
  const std::map<std::string, std::string> env = {{"VELMOR_COM5", slta->SlavePath()},
                                                  {"VELMOR_COM6", lps->SlavePath()},
                                                  {"VELMOR_COM7", silent},
                                                  {"VELMOR_REGISTRY", ""},
                                                  {"LDVTOOL_SYSROOT", root.string()}};
  auto r = RunTool({"probe"}, env, std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Probing 3 serial ports at once, one rate at a time on each: COM5 COM6 COM7\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("COM5 (" + slta->SlavePath() + "): SLTA/5:19200 answers: SLTA/2 at 19200 baud"),
            std::string::npos)
      << r.out;
  for (const auto& [port, path] : {std::pair{6, lps->SlavePath()}, std::pair{7, std::string(silent)}})
    EXPECT_NE(r.out.find("COM" + std::to_string(port) + " (" + path + "): silent: no byte came back during the first "
                         "try (SLTA/" + std::to_string(port) + ":19200)"),
              std::string::npos)
        << r.out;

  auto j = RunTool({"probe", "--all", "-b", "19200", "-b", "38400", "--json"}, env, std::chrono::seconds(60));
  EXPECT_EQ(j.exitCode, 0) << j.err;
  const auto all = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(all.is_object() && all["ports"].is_array() && all["ports"].size() == 3) << j.out;
  const std::vector<std::string> found = {"SLTA/5:19200", "LPS/6:38400", ""};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& port = all["ports"][i];
    EXPECT_EQ(port["port"], 5 + i) << j.out;
    EXPECT_EQ(port["silent"], false) << j.out;
    EXPECT_EQ(port["tries"].size(), 4u) << j.out;
    EXPECT_EQ(port["device"].is_null() ? "" : port["device"].get<std::string>(), found[i]) << j.out;
  }

  auto missing = RunTool({"probe", "/nonexistent/ttyUSB9"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, "ldvtool: /nonexistent/ttyUSB9 does not exist.\n"
                         "  ('ldvtool list' shows the serial ports of this machine.)\n");
  auto none = RunTool({"probe"}, {{"VELMOR_REGISTRY", ""}, {"LDVTOOL_SYSROOT", root.string()}});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("shows no serial port to probe"), std::string::npos) << none.err;
  close(master);
  std::filesystem::remove_all(root);
}

class List : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("ldvtool-list-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Link(const std::filesystem::path& p, const std::string& target) {
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }
  std::filesystem::path dir;
};

// The COM map with each source, and the drivers: one that loads, one whose
// shared object is missing, and LDV_VNI beside the platform library.
TEST_F(List, ShowsTheComMapWithItsSourcesAndTheDrivers) {
  auto adapter = StartAdapter(false, 19200);
  ASSERT_TRUE(adapter);
  const std::string reg = (dir / "velmor.reg").string();
  Write(reg,
        "REGEDIT4\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Velmor\\Ports]\n"
        "\"COM7\"=\"/nonexistent/tty\"\n"
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SimLdv]\n"
        "\"Prefix\"=\"LON\"\n\"Dll\"=\"libvelmor_simldv.so\"\n\"Index\"=dword:00000001\n"
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Gone]\n"
        "\"Prefix\"=\"GON\"\n\"Dll\"=\"libnothere.so\"\n\"Index\"=dword:00000002\n");
  const std::map<std::string, std::string> env = {
      {"VELMOR_REGISTRY", reg},
      {"VELMOR_COM5", adapter->SlavePath()},
      {"VELMOR_COM6", "/dev/null"},  // a character device, but no terminal
      {"LDVTOOL_SYSROOT", dir.string()}};
  auto r = RunTool({"list"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  COM5 +" + adapter->SlavePath() + " +environment +ready\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  COM7 +/nonexistent/tty +registry +does not exist\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  COM6 +/dev/null +environment +is no terminal device\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  LDV/LON1: +libvelmor_simldv.so +SimLdv +loads\n"))) << r.out;
  // A driver that is nowhere: the file the loader looked for and where.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  LDV/GON2: +libnothere.so +Gone +libnothere.so is not found: "
                                                  "looked in the loader's search \\(")))
      << r.out;
  EXPECT_NE(r.out.find(" (beside libvelmor_platform.so)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Driver library LDV_VNI (MIP/ names): found\n"), std::string::npos) << r.out;

  auto j = RunTool({"list", "--json"}, env);
  ASSERT_EQ(j.exitCode, 0) << j.err;
  EXPECT_NE(j.out.find("{\"port\": 5, \"path\": \"" + adapter->SlavePath() +
                       "\", \"source\": \"environment\", \"exists\": true, \"terminal\": true, \"may_open\": true"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("{\"port\": 6, \"path\": \"/dev/null\", \"source\": \"environment\", \"exists\": true, "
                       "\"terminal\": false"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("{\"port\": 7, \"path\": \"/nonexistent/tty\", \"source\": \"registry\", \"exists\": false"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"device\": \"LDV/LON1:\", \"loads\": true, \"missing\": []"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"device\": \"LDV/GON2:\", \"loads\": false"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"ldv_vni\": {\"found\": true"), std::string::npos) << j.out;
}

// The port-map files as sources of the map, and one that does not load told
// where the user looks: in `list`, in --debug's platform lines (for the
// registry file too, whose line is written before main), and in the failed
// open of a port that file would have named.
TEST_F(List, PortMapFilesAreSourcesAndOneThatDoesNotLoadIsTold) {
  auto adapter = StartAdapter(false, 19200);
  ASSERT_TRUE(adapter);
  const std::string user = (dir / "user.conf").string(), system = (dir / "system.conf").string();
  Write(user, "# mine\nCOM201 = " + adapter->SlavePath() + "\n");
  Write(system, "COM201 = /nonexistent/a\nCOM202 = /nonexistent/b\n");
  std::map<std::string, std::string> env = {{"VELMOR_PORTS_USER_FILE", user},
                                            {"VELMOR_PORTS_SYSTEM_FILE", system},
                                            {"VELMOR_REGISTRY", ""},
                                            {"LDVTOOL_SYSROOT", dir.string()}};
  auto r = RunTool({"list"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  COM201 +" + adapter->SlavePath() + " +file:" + user + " +ready\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  COM202 +/nonexistent/b +file:" + system + " +does not exist\n")))
      << r.out;
  auto j = RunTool({"list", "--json"}, env);
  EXPECT_NE(j.out.find("{\"port\": 202, \"path\": \"/nonexistent/b\", \"source\": \"file:" + system + "\""),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"settings_not_loaded\": []"), std::string::npos) << j.out;

  Write(user, "COM201 = " + adapter->SlavePath() + "\nCOMX = /dev/ttyUSB0\n");
  const std::string why = "line 2: 'COMX' is no port name COM1..COM255";
  r = RunTool({"--debug", "list"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("VPLAT: port-map file " + user + " not loaded: " + why + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("  Not used: your port-map file " + user + " was not loaded: " + why + "\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  COM201 +/nonexistent/a +file:" + system + " +does not exist\n")))
      << r.out;
  j = RunTool({"list", "--json"}, env);
  EXPECT_NE(j.out.find("\"settings_not_loaded\": [\n    {\"file\": \"" + user + "\", \"why\": \"" + why + "\"}\n  ]"),
            std::string::npos)
      << j.out;
  r = RunTool({"info", "SLTA/201"}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("cannot open SLTA/201: your port-map file " + user + " was not loaded: " + why + ".\n"
                       "  Without it, serial port COM201 is /nonexistent/a, which does not exist.\n"
                       "  That mapping comes from the port-map file " + system + ": COM201 = /nonexistent/a.\n"),
            std::string::npos)
      << r.err;

  const std::string reg = (dir / "velmor.reg").string();
  Write(reg, "REGEDIT4\nnonsense\n");
  env["VELMOR_REGISTRY"] = reg;
  r = RunTool({"--debug", "list"}, env);
  EXPECT_NE(r.err.find("VPLAT: registry file " + reg + " not loaded: line 2 is not a REGEDIT4 line it can take\n"),
            std::string::npos)
      << r.err;
}

// A USB serial adapter as sysfs describes it, and a ttyS placeholder without
// hardware, in a system tree of files.
TEST_F(List, NamesUsbAdaptersWithTheirStableNameMakerAndProduct) {
  Write(dir / "dev/ttyUSB0", "");
  Write(dir / "dev/ttyS3", "");
  Link(dir / "dev/serial/by-id/usb-Acme_LON_Link_A1B2-if00-port0", "../../ttyUSB0");
  const auto usb = dir / "sys/devices/pci0000:00/usb1/1-2";
  Write(usb / "idVendor", "0403\n");
  Write(usb / "idProduct", "6001\n");
  Write(usb / "manufacturer", "Acme\n");
  Write(usb / "product", "LON Link\n");
  Write(usb / "serial", "A1B2\n");
  std::filesystem::create_directories(usb / "1-2:1.0/ttyUSB0");
  // A port of another class (a board's UART on its own bus), and a console
  // with no device behind it, which is no serial port.
  Write(dir / "dev/ttyAMA0", "");
  Write(dir / "dev/tty1", "");
  std::filesystem::create_directories(dir / "sys/devices/platform/soc/fe201000.serial");
  Link(dir / "sys/class/tty/ttyAMA0/device", (dir / "sys/devices/platform/soc/fe201000.serial").string());
  std::filesystem::create_directories(dir / "sys/class/tty/tty1");
  Link(dir / "sys/class/tty/ttyUSB0/device", (usb / "1-2:1.0/ttyUSB0").string());
  std::filesystem::create_directories(dir / "sys/bus/platform");
  std::filesystem::create_directories(dir / "sys/devices/platform/serial8250");
  Link(dir / "sys/devices/platform/serial8250/subsystem", (dir / "sys/bus/platform").string());
  Link(dir / "sys/class/tty/ttyS3/device", (dir / "sys/devices/platform/serial8250").string());
  const std::string usbPath = (dir / "dev/ttyUSB0").string();

  auto r = RunTool({"list"}, {{"LDVTOOL_SYSROOT", dir.string()}, {"VELMOR_COM3", usbPath}, {"VELMOR_REGISTRY", ""}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Serial ports present:\n  " + (dir / "dev/ttyAMA0").string() + "\n  " + usbPath +
                       "  (COM3)\n    USB 0403:6001  Acme LON Link  serial A1B2\n    " +
                       (dir / "dev/serial/by-id/usb-Acme_LON_Link_A1B2-if00-port0").string() + "\n" +
                       "  (1 /dev/ttyS* without hardware behind them not shown)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  COM3 +" + usbPath + " +environment +is no terminal device\n")))
      << r.out;
}

// The system's texts are not always UTF-8 (a maker name in sysfs is what
// the device reports): --json replaces what is not, and always parses.
TEST_F(List, JsonReplacesTextThatIsNoUtf8) {
  Write(dir / "dev/ttyUSB0", "");
  const auto usb = dir / "sys/devices/pci0000:00/usb1/1-2";
  Write(usb / "idVendor", "0403\n");
  Write(usb / "idProduct", "6001\n");
  Write(usb / "manufacturer", "Ac\xFFme \xC3\n");  // a stray byte, and a sequence cut short
  Write(usb / "product", "LON \xE2\x80\x94 Link\n");  // valid UTF-8 stays as it is
  std::filesystem::create_directories(usb / "1-2:1.0/ttyUSB0");
  Link(dir / "sys/class/tty/ttyUSB0/device", (usb / "1-2:1.0/ttyUSB0").string());
  auto r = RunTool({"list", "--json"}, {{"LDVTOOL_SYSROOT", dir.string()}, {"VELMOR_REGISTRY", ""}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  nlohmann::json j;
  ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
  ASSERT_EQ(j["serial_ports"].size(), 1u) << r.out;
  EXPECT_EQ(j["serial_ports"][0]["maker"], "Ac\uFFFDme \uFFFD");
  EXPECT_EQ(j["serial_ports"][0]["product"], "LON \u2014 Link");
  EXPECT_EQ(j["serial_ports"][0]["usb_id"], "0403:6001");
}

// A port this user may not open: the fix names the group that may. Needs a
// user to drop to, so it runs as root only (as in CI's containers).
TEST_F(List, PortWithoutAccessSaysWhichGroupToJoin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run ldvtool as another user";
  const group* dialout = getgrnam("dialout");
  if (!dialout) GTEST_SKIP() << "no group dialout";
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  const auto device = dir / "ttyLON";
  Write(device, "");
  ASSERT_EQ(chown(device.c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(device.c_str(), 0660), 0);
  const std::string tool = tooltest::Ldvtool(), setting = "VELMOR_COM4=" + device.string();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    char* const argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>("info"),
                          const_cast<char*>("SLTA/4"), nullptr};
    char* const envp[] = {const_cast<char*>(setting.c_str()), nullptr};
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) execve(argv[0], argv, envp);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << text;
  EXPECT_NE(text.find("no permission to read and write " + device.string() + " (COM4)"), std::string::npos) << text;
  EXPECT_NE(text.find("To fix it: add your user to the group 'dialout' (sudo usermod -aG dialout "), std::string::npos)
      << text;
}

}  // namespace
