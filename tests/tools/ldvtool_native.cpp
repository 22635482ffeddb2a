// ldvtool on the simulated native interfaces: the stream driver registered
// through a VELMOR_REGISTRY file, and the driver library LDV_VNI, both real
// shared objects loaded by the platform in the ldvtool process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/tool_process.h"

using tooltest::RunTool;

namespace {

// Runs ldvtool as a child process on simulated native drivers and checks its exit code and output.
// SetUp writes a registry file into a directory named after the process ID and puts its path in
// env, which each test passes to RunTool. Two tests repeat their checks for both device names, and
// the third asks for a device the registry does not list.
class Native : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("ldvtool-native-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    registry = (dir / "velmor.reg").string();
    // The temporary stream is destroyed when this statement ends, so the file is flushed and
    // closed before a child reads it.
    std::ofstream(registry) << "REGEDIT4\n"
                               "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SimLdv]\n"
                               "\"Prefix\"=\"LON\"\n"
                               "\"Dll\"=\"libvelmor_simldv.so\"\n"
                               "\"Index\"=dword:00000001\n";
    env = {{"VELMOR_REGISTRY", registry}};
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string registry;
  std::map<std::string, std::string> env;
};

TEST_F(Native, InfoShowsTheDriversDescription) {
  for (std::string device : {"LDV/LON1:", "MIP/LON1"}) {
    auto r = RunTool({"info", device}, env);
    ASSERT_EQ(r.exitCode, 0) << device << ": " << r.err;
    EXPECT_NE(r.out.find("Device:      " + device + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Neuron ID:   05 01 23 45 67 89"), std::string::npos) << r.out;
  }
  auto r = RunTool({"info", "LDV/LON1:"}, env);
  EXPECT_NE(r.out.find(": Velmor simulated network interface\n"), std::string::npos) << r.out;
}

TEST_F(Native, SendGetsTheLoopedBackMessages) {
  for (std::string device : {"LDV/LON1:", "MIP/LON1"}) {
    // The second byte of a message is its length: 22 02 01 02 carries two bytes, 70 00 none.
    auto r = RunTool({"send", device, "22:02:01:02", "7000", "--wait", "5000", "--count", "2"}, env);
    ASSERT_EQ(r.exitCode, 0) << device << ": " << r.err;
    EXPECT_NE(r.out.find("received  22 02 01 02   (cmd 22 net-mgmt, tx queue, L=2)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("received  70 00"), std::string::npos) << r.out;
  }
}

TEST_F(Native, DriverMissingFromTheRegistryExitsTwo) {
  auto r = RunTool({"info", "LDV/LON2:"}, env);
  EXPECT_EQ(r.exitCode, 2);
  // The registry has only Index 1 for the prefix LON. The double colon is the device name's own,
  // then the message's.
  EXPECT_NE(r.err.find("cannot open LDV/LON2:: no stream driver is registered for LON2:"), std::string::npos) << r.err;
}

}  // namespace
