// The README cannot go stale: its quick start runs `ldvtool demo` exactly as
// given, and every block marked "<!-- checked: ldvtool -->" runs line by line.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tools/tool_process.h"

using tooltest::Process;
using tooltest::RunTool;

namespace {

namespace fs = std::filesystem;

// Checks the README's commands by running them and comparing exit codes and output. Both tests
// read the file afresh through Readme() and split command lines with Words(), which knows only
// white space, so quoting and pipes have no meaning here. The first test compares the quick start
// literally and then runs the demo in two modes; the second walks through the marked blocks,
// carrying an environment from background processes to the lines after them.
std::string Readme() {
  // Three steps up from tests/tools/ldvtool_readme.cpp give the root of the source tree. If the
  // file cannot be opened the result is an empty string, which makes the callers' checks fail.
  const fs::path p = fs::path(__FILE__).parent_path().parent_path().parent_path() / "README.md";
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(Readme, QuickStartRunsTheDemoExactlyAsGiven) {
  const std::string readme = Readme();
  const std::string first = "    cmake --workflow --preset default && build/default/bin/ldvtool demo\n";
  ASSERT_NE(readme.find(first), std::string::npos);
  // The line breaks on both sides demand the command on a line of its own; the longer line above,
  // which goes on with "&&", does not match.
  ASSERT_NE(readme.find("\n    cmake --workflow --preset default\n"), std::string::npos);
  // The part behind "&&", with this build's binary.
  const std::string command = first.substr(first.find("&& ") + 3);
  auto words = Words(command);
  ASSERT_EQ(words.front(), "build/default/bin/ldvtool");
  // RunTool takes the arguments only, so "build/default/bin/ldvtool demo" is cut down to "demo".
  words.erase(words.begin());
  for (bool lps : {false, true}) {
    auto args = words;
    if (lps) args.push_back("--lps");
    auto r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Neuron ID:   05 01 23 45 67 89"), std::string::npos) << r.out;
    for (const char* m : {"received  12 03 01 AA BB", "received  70 02 55 66", "received  14 04 DE AD BE EF"})
      EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
    if (lps) {
      EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\|-- frame seq 1: cmd 12 message, tx queue, L=3 -+>\|)"))) << r.out;
      EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\|<-+ ACK --\|  06)"))) << r.out;
    } else {
      EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\|-- announce 12 message, tx queue -+>\|  01 FE 12 EE)"))) << r.out;
      EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\|<-+ C0 room: send the frame --\|  01 FE C0 40)"))) << r.out;
    }
    EXPECT_NE(r.out.find("== Demo done."), std::string::npos);
  }
}

// Runs the lines of the marked blocks: "ldvtool ... &" starts a process whose
// printed export line sets the environment for the lines after it; "export"
// lines are taken from there; "# exit N" gives the expected exit code.
TEST(Readme, CheckedBlocksRunAsShown) {
  const std::string readme = Readme();
  const fs::path dir = fs::temp_directory_path() / ("ldvtool-readme-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::size_t at = 0, blocks = 0, lines = 0;
  while ((at = readme.find("<!-- checked: ldvtool -->", at)) != std::string::npos) {
    ++blocks;
    std::istringstream in(readme.substr(at));
    std::string line;
    // The text starts at the marker itself, so this drops the rest of the marker's line.
    std::getline(in, line);
    std::map<std::string, std::string> env;
    std::vector<std::unique_ptr<Process>> background;
    bool inBlock = false;
    while (std::getline(in, line)) {
      // Unindented lines before the block are passed over; the first one after it has begun ends
      // it, and an empty line counts as unindented.
      if (line.rfind("    ", 0) != 0) {
        if (inBlock) break;
        continue;
      }
      inBlock = true;
      std::string cmd = line.substr(4);
      int expected = 0;
      std::smatch m;
      // The expected code has to be read before the comment is cut off below: "# exit 2" gives 2,
      // and a line without it expects 0.
      if (std::regex_search(cmd, m, std::regex(R"(#\s*exit (\d+))"))) expected = std::stoi(m[1]);
      cmd = cmd.substr(0, cmd.find('#'));
      // Files the README puts in /tmp/ land in this run's own directory, where the check for
      // ldv.html looks for them.
      cmd = std::regex_replace(cmd, std::regex("/tmp/"), dir.string() + "/");
      auto words = Words(cmd);
      if (words.empty()) continue;
      ++lines;
      if (words[0] == "export") continue;  // set from what the background process printed
      ASSERT_EQ(words[0], "ldvtool") << line;
      words[0] = tooltest::Ldvtool();
      if (words.back() == "&") {
        words.pop_back();
        background.push_back(std::make_unique<Process>(words, env));
        // The output is read once, right after this wait, so the export lines must have been
        // printed by then.
        ASSERT_TRUE(background.back()->WaitFor("Ctrl-C stops")) << line << background.back()->Err();
        const std::string out = background.back()->Out();
        static const std::regex kExport(R"(export (\w+)=(\S+))");
        // The iterator refers into out, which is why the output is held in a named string. A line
        // "export A=b" sets env["A"] to "b" for the later commands.
        for (std::sregex_iterator it(out.begin(), out.end(), kExport), end; it != end; ++it)
          env[(*it)[1]] = (*it)[2];
        continue;
      }
      Process p(words, env);
      auto r = p.Wait();
      EXPECT_EQ(r.exitCode, expected) << line << "\n" << r.out << r.err;
    }
    for (auto& b : background) {
      b->Signal(SIGINT);
      EXPECT_EQ(b->Wait().exitCode, 0);
    }
    // One character further on, the search no longer finds the same marker.
    at += 1;
  }
  // Without these minimums a README with no marked block would pass without running anything.
  EXPECT_GE(blocks, 1u);
  EXPECT_GE(lines, 5u);
  EXPECT_TRUE(fs::exists(dir / "ldv.html"));
  fs::remove_all(dir);
}

}  // namespace
