// ldvd shares one interface among many clients: every arrival reaches every
// client in order, clients' messages reach the interface whole and in
// order, a slow or broken client harms nobody else, a full interface holds
// the clients' input without losing any of it, and an adapter that vanishes
// and comes back is reopened under the clients. Real daemon process, real
// sockets, simulated adapters on pseudo-terminals and the simulated native
// interface.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "ldvd/harness.h"
#include "sim/slta_adapter.h"

using namespace ldvdtest;

namespace {

// The messages of one sender in what an adapter received, in order.
std::vector<std::uint32_t> SeqsFrom(const std::vector<sim::Bytes>& got, std::uint8_t sender) {
  std::vector<std::uint32_t> out;
  for (const auto& m : got)
    if (m.size() >= 7 && m[0] == 0x12 && m[2] == sender) out.push_back(SeqOf(Bytes(m.begin(), m.end())));
  return out;
}
std::vector<std::uint32_t> Upto(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Reads messages until `count` have come; false on anything else.
bool ReadMessages(RawClient& c, std::size_t count, std::vector<Bytes>* into) {
  while (into->size() < count) {
    auto f = c.NextNotKeepalive(20s);
    if (!f || f->type != NET_MESSAGE) return false;
    into->push_back(f->message);
  }
  return true;
}

TEST(Sharing, ThreeClientsSeeEveryArrivalAndTheirWritesReachTheAdapterInOrder) {
  sim::SltaAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  Daemon d({"lon1=SLTA/42"}, {{"VELMOR_COM42", adapter.SlavePath()}});
  ASSERT_TRUE(d.WaitLog("lon1: SLTA/42 open (Neuron ID 05 01 23 45 67 89)")) << d.Log();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    Frame hello;
    clients.push_back(d.Connect("lon1", &hello));
    EXPECT_EQ(hello.state, NET_STATE_OPEN);
    EXPECT_EQ(hello.maxMessage, 254);
    EXPECT_EQ(hello.neuronId, (Bytes{0x05, 0x01, 0x23, 0x45, 0x67, 0x89}));
    EXPECT_NE(hello.text.find("Serial SLTA/2 protocol"), std::string::npos) << hello.text;
  }
  // All three write at once; the adapter loops each message back, so every
  // client must see all 3 x N, in the order the adapter took them.
  constexpr std::uint32_t kEach = 60;
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([&, i] {
      for (std::uint32_t s = 0; s < kEach; ++s) ASSERT_TRUE(clients[i]->SendMessage(Numbered(std::uint8_t(i), s, 8 + s % 40)));
    });
  for (auto& t : writers) t.join();
  ASSERT_TRUE(adapter.WaitHostMessages(1 + 3 * kEach, 20s)) << d.Log();
  auto host = adapter.HostMessages();
  host.erase(host.begin());  // the daemon's Neuron-ID query
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(SeqsFrom(host, i), Upto(kEach)) << "sender " << int(i);
  for (const auto& m : host) EXPECT_EQ(m.size(), std::size_t(m[1]) + 2);  // whole
  for (auto& c : clients) {
    std::vector<Bytes> got;
    ASSERT_TRUE(ReadMessages(*c, host.size(), &got)) << c->Reason();
    for (std::size_t k = 0; k < host.size(); ++k) EXPECT_EQ(got[k], Bytes(host[k].begin(), host[k].end())) << k;
  }
  // What arrives of itself reaches everybody as well.
  ASSERT_TRUE(adapter.SendToHost({0x16, 0x03, 0x01, 0x02, 0x03}));
  for (auto& c : clients) {
    auto f = c->NextNotKeepalive();
    ASSERT_TRUE(f && f->type == NET_MESSAGE);
    EXPECT_EQ(f->message, (Bytes{0x16, 0x03, 0x01, 0x02, 0x03}));
  }
  // A stop tells every client why, closes the interface and removes the
  // sockets.
  auto r = d.Stop();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (auto& c : clients) {
    auto f = c->NextNotKeepalive();
    ASSERT_TRUE(f && f->type == NET_STATE);
    EXPECT_EQ(f->state, NET_STATE_CLOSING);
    EXPECT_EQ(f->text, "DAEMON STOPPING");
    EXPECT_FALSE(c->Next(5s));
    EXPECT_TRUE(c->Ended());
  }
  EXPECT_FALSE(std::filesystem::exists(d.Socket("lon1")));
  EXPECT_FALSE(std::filesystem::exists(d.Socket(".ldvd")));
  EXPECT_NE(r.err.find("Terminated: stopping"), std::string::npos) << r.err;
}

// A client that dies in the middle of a frame: what it wrote whole reached
// the adapter, the piece did not, and the other client goes on.
TEST(Sharing, AClientKilledMidTrafficLeavesTheOthersRunning) {
  sim::SltaAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  adapter.Model().SetLoopback(false);
  Daemon d({"lon1=SLTA/45"}, {{"VELMOR_COM45", adapter.SlavePath()}});
  ASSERT_TRUE(d.WaitLog("lon1: SLTA/45 open")) << d.Log();
  auto steady = d.Connect("lon1");
  auto doomed = d.Connect("lon1");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint32_t s = 0; s < 200; ++s) ASSERT_TRUE(steady->SendMessage(Numbered(1, s)));
  });
  for (std::uint32_t s = 0; s < 20; ++s) ASSERT_TRUE(doomed->SendMessage(Numbered(2, s)));
  // Half of a frame, then the socket closes as in a killed process.
  std::uint8_t frame[NET_MAX_FRAME];
  sNetFrame f;
  f.nType = NET_MESSAGE;
  const Bytes m = Numbered(2, 20);
  f.pMessage = m.data();
  f.nMessage = m.size();
  const std::size_t n = NetEncode(f, frame, sizeof frame);
  ASSERT_TRUE(doomed->SendRaw(Bytes(frame, frame + n / 2)));
  doomed->Close();
  writer.join();
  stop = true;
  ASSERT_TRUE(adapter.WaitHostMessages(1 + 200 + 20, 20s)) << d.Log();
  ASSERT_TRUE(d.WaitLog("gone: FRAME TRUNCATED")) << d.Log();
  const auto host = adapter.HostMessages();
  EXPECT_EQ(SeqsFrom(host, 1), Upto(200));
  EXPECT_EQ(SeqsFrom(host, 2), Upto(20));
  // A client process killed (SIGKILL) while it writes as fast as it can:
  // what reached the adapter of it is an unbroken run from its first.
  const char* script =
      "import socket, struct, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "body = b'VNET\\x01\\x04lon1\\x00'\n"
      "s.sendall(bytes([1, 0]) + struct.pack('>H', len(body)) + body)\n"
      "i = 0\n"
      "while True:\n"
      "    m = bytes([0x12, 10, 3]) + struct.pack('>I', i) + bytes(5)\n"
      "    s.sendall(bytes([3, 0]) + struct.pack('>H', len(m)) + m)\n"
      "    i += 1\n";
  tooltest::Process killed({"/usr/bin/python3", "-c", script, d.Socket("lon1")});
  ASSERT_TRUE(killed.Started());
  ASSERT_TRUE(adapter.WaitHostMessages(1 + 220 + 100, 20s)) << d.Log();
  killed.Signal(SIGKILL);
  killed.Wait();
  // The daemon notices the end (a cut frame or a clean one).
  const std::regex gone(R"(lon1: client 3 \(user [^)]*\) gone: )");
  for (int i = 0; i < 500 && !std::regex_search(d.Log(), gone); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::regex_search(d.Log(), gone)) << d.Log();
  std::this_thread::sleep_for(100ms);  // what it wrote whole has left the library's queue
  const auto run = SeqsFrom(adapter.HostMessages(), 3);
  EXPECT_GE(run.size(), 100u);
  EXPECT_EQ(run, Upto(std::uint32_t(run.size())));
  // The survivor still writes and reads.
  adapter.Model().SetLoopback(true);
  ASSERT_TRUE(steady->SendMessage({0x70, 0x02, 0x55, 0x66}));
  std::optional<Frame> echo;
  do echo = steady->NextNotKeepalive();  // the killed one's last messages may come back first
  while (echo && echo->type == NET_MESSAGE && echo->message[0] == 0x12);
  ASSERT_TRUE(echo && echo->type == NET_MESSAGE) << steady->Reason();
  EXPECT_EQ(echo->message, (Bytes{0x70, 0x02, 0x55, 0x66}));
}

// A client that never reads is cut off once its queue is full, and never
// slows the interface or the client beside it, which gets every message.
TEST(Sharing, AClientThatNeverReadsIsCutOffWhileASecondGetsEverything) {
  Daemon d({"ni=MIP/LON1"});
  ASSERT_TRUE(d.WaitLog("ni: MIP/LON1 open")) << d.Log();
  auto slow = d.Connect("ni");
  auto fast = d.Connect("ni");
  constexpr std::uint32_t kCount = 12000;  // about 300 KB of frames for each
  constexpr std::uint32_t kWindow = 32;
  std::uint32_t sent = 0, next = 0;
  while (next < kCount) {
    while (sent < kCount && sent - next < kWindow) ASSERT_TRUE(fast->SendMessage(Numbered(7, sent++, 22)));
    auto f = fast->NextNotKeepalive(20s);
    ASSERT_TRUE(f && f->type == NET_MESSAGE) << "after " << next << ": " << fast->Reason() << "\n"
                                             << d.LogAfter(100ms) << StatusText(d.Dir());
    ASSERT_EQ(SeqOf(f->message), next) << "lost or out of order";
    ++next;
  }
  ASSERT_TRUE(d.WaitLog("CUT OFF: TOO SLOW")) << d.Log();
  EXPECT_NE(d.Log().find("client 1 (user"), std::string::npos);
  // The slow one finds the messages that were under way, maybe the reason,
  // then the end; nothing out of order, far fewer than all.
  std::uint32_t seen = 0;
  bool toldWhy = false;
  while (auto f = slow->Next(10s)) {
    if (f->type == NET_MESSAGE) {
      ASSERT_EQ(SeqOf(f->message), seen++);
    }
    if (f->type == NET_STATE) toldWhy = f->state == NET_STATE_CLOSING && f->text == "CUT OFF: TOO SLOW";
  }
  EXPECT_TRUE(slow->Ended());
  EXPECT_LT(seen, kCount / 2);
  // It was cut off when the daemon held a full queue for it.
  std::smatch m;
  const std::string log = d.Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(CUT OFF: TOO SLOW \((\d+) bytes waiting for it\))"))) << log;
  EXPECT_GT(std::stoul(m[1]), 65536u - 64u);
  EXPECT_LE(std::stoul(m[1]), 65536u);
  (void)toldWhy;           // sent only when the socket had room for it
  const auto status = nlohmann::json::parse(StatusText(d.Dir()));
  ASSERT_EQ(status["interfaces"][0]["clients"].size(), 1u);
  EXPECT_EQ(status["interfaces"][0]["clients"][0]["sent"], kCount);
  EXPECT_EQ(status["interfaces"][0]["messages_in"], kCount);
}

// While the interface's transmit queue is full (a slow serial line), the
// clients' messages wait in the daemon and in their sockets: none is lost,
// none reordered, each whole.
TEST(Sharing, AFullInterfaceHoldsTheClientsInputWithoutLoss) {
  sim::SltaAdapter adapter;
  adapter.SetBaudRate(115200);
  ASSERT_TRUE(adapter.Start());
  adapter.Model().SetLoopback(false);
  Daemon d({"lon1=SLTA/46:115200"}, {{"VELMOR_COM46", adapter.SlavePath()}});
  ASSERT_TRUE(d.WaitLog("lon1: SLTA/46:115200 open")) << d.Log();
  auto a = d.Connect("lon1");
  auto b = d.Connect("lon1");
  constexpr std::uint32_t kEach = 40;  // 2 x 40 x 200 bytes: four times the library's queue
  std::thread other([&] {
    for (std::uint32_t s = 0; s < kEach; ++s) ASSERT_TRUE(b->SendMessage(Numbered(2, s, 200)));
  });
  for (std::uint32_t s = 0; s < kEach; ++s) ASSERT_TRUE(a->SendMessage(Numbered(1, s, 200)));
  other.join();
  ASSERT_TRUE(adapter.WaitHostMessages(1 + 2 * kEach, 60s)) << d.Log();
  const auto host = adapter.HostMessages();
  EXPECT_EQ(SeqsFrom(host, 1), Upto(kEach));
  EXPECT_EQ(SeqsFrom(host, 2), Upto(kEach));
  for (std::size_t k = 1; k < host.size(); ++k) EXPECT_EQ(host[k].size(), 200u);
  EXPECT_EQ(d.Log().find("dropped"), std::string::npos) << d.Log();
  const auto status = nlohmann::json::parse(StatusText(d.Dir()));
  EXPECT_EQ(status["interfaces"][0]["messages_out"], 2 * kEach);
  EXPECT_EQ(status["interfaces"][0]["write_waiting"], false);
}

// The adapter unplugged and plugged in again (a new pseudo-terminal behind
// the same path): clients are told of the device error, then of the
// reopen, and a new client works.
TEST(Sharing, AnAdapterThatVanishesAndComesBackIsReopenedUnderTheClients) {
  TempDir links;
  const auto link = (links.path() / "ttyUSB0").string();
  auto adapter = std::make_unique<sim::SltaAdapter>();
  ASSERT_TRUE(adapter->Start());
  std::filesystem::create_symlink(adapter->SlavePath(), link);
  Daemon d({"--reopen-interval", "100", "lon1=SLTA/43"}, {{"VELMOR_COM43", link}});
  ASSERT_TRUE(d.WaitLog("lon1: SLTA/43 open")) << d.Log();
  auto before = d.Connect("lon1");
  adapter->Stop();
  auto f = before->NextNotKeepalive();
  ASSERT_TRUE(f && f->type == NET_STATE) << before->Reason();
  EXPECT_EQ(f->state, NET_STATE_DEVICE_ERROR);
  ASSERT_TRUE(d.WaitLog("lon1: SLTA/43: device error")) << d.Log();
  // A client that comes while it is down hears so in the hello.
  Frame hello;
  auto during = d.Connect("lon1", &hello);
  EXPECT_EQ(hello.state, NET_STATE_DEVICE_ERROR);
  // While down a client's message goes nowhere, and is counted.
  ASSERT_TRUE(during->SendMessage({0x70, 0x00}));
  ASSERT_TRUE(d.WaitLog("dropped: the interface is not open")) << d.Log();

  auto back = std::make_unique<sim::SltaAdapter>();
  ASSERT_TRUE(back->Start());
  const auto tmp = link + ".new";
  std::filesystem::create_symlink(back->SlavePath(), tmp);
  std::filesystem::rename(tmp, link);
  for (auto* c : {before.get(), during.get()}) {
    auto r = c->NextNotKeepalive(20s);
    ASSERT_TRUE(r && r->type == NET_STATE) << c->Reason() << d.Log();
    EXPECT_EQ(r->state, NET_STATE_REOPENED);
  }
  EXPECT_TRUE(d.WaitLog("lon1: SLTA/43 open again")) << d.Log();
  Frame fresh;
  auto after = d.Connect("lon1", &fresh);
  EXPECT_EQ(fresh.state, NET_STATE_OPEN);
  ASSERT_TRUE(after->SendMessage({0x70, 0x02, 0x55, 0x66}));
  ASSERT_TRUE(back->WaitHostMessages(2, 10s));
  for (auto* c : {before.get(), during.get(), after.get()}) {
    auto m = c->NextNotKeepalive();
    ASSERT_TRUE(m && m->type == NET_MESSAGE) << c->Reason();
    EXPECT_EQ(m->message, (Bytes{0x70, 0x02, 0x55, 0x66}));
  }
}

// The hello and what a client may send: refusals with their reason, broken
// streams end that connection only, messages the interface cannot take are
// dropped and counted while the connection lives on.
TEST(Sharing, HellosRefusalsAndDroppedMessages) {
  Daemon d({"ni=MIP/LON1"});
  ASSERT_TRUE(d.WaitLog("ni: MIP/LON1 open")) << d.Log();
  auto keep = d.Connect("ni");
  struct Case {
    const char* what;
    std::function<void(RawClient&)> send;
    int refusal;         // the REFUSED code, or 0 for none
    const char* reason;  // in the REFUSED frame or the log
  };
  const Case cases[] = {
      {"unknown name", [](RawClient& c) { c.Hello("nosuch"); }, NET_REFUSED_NO_INTERFACE, "NO INTERFACE nosuch"},
      {"other version", [](RawClient& c) { c.Hello("ni", 2); }, NET_REFUSED_VERSION, "PROTOCOL VERSION 2 NOT SUPPORTED"},
      {"message first", [](RawClient& c) { c.SendMessage({0x70, 0x00}); }, 0, "gone before its hello: HELLO EXPECTED"},
      {"unknown frame", [](RawClient& c) { c.Hello("ni"), c.SendRaw({0x09, 0, 0, 0}); }, 0, "gone: UNKNOWN FRAME TYPE 0x09"},
      {"frame too long", [](RawClient& c) { c.Hello("ni"), c.SendRaw({NET_MESSAGE, 0, 0x04, 0x01}); }, 0, "gone: FRAME TOO LONG"},
  };
  for (const Case& k : cases) {
    RawClient c(d.Socket("ni"));
    ASSERT_TRUE(c.Connected());
    k.send(c);
    auto f = c.NextNotKeepalive();
    if (k.refusal != 0) {
      ASSERT_TRUE(f && f->type == NET_REFUSED) << k.what;
      EXPECT_EQ(f->code, k.refusal) << k.what;
      EXPECT_EQ(f->text, k.reason) << k.what;
      f = c.Next();
    } else if (f && f->type == NET_SERVER_HELLO) {
      f = c.Next();
    }
    EXPECT_FALSE(f) << k.what;
    EXPECT_TRUE(c.Ended()) << k.what;
    EXPECT_TRUE(d.WaitLog(k.reason)) << k.what << "\n" << d.Log();
  }
  // Too long for the interface, and a length byte that promises more: both
  // dropped, neither reaches the interface (nothing loops back), then a
  // good one does.
  Bytes tooLong(274, 0);
  tooLong[0] = 0x12;
  tooLong[1] = 0xFF;
  ASSERT_TRUE(keep->SendMessage(tooLong));
  ASSERT_TRUE(keep->SendMessage({0x12, 0x09, 0x01, 0x02, 0x03}));
  ASSERT_TRUE(keep->SendMessage({0x70, 0x02, 0x55, 0x66}));
  auto echo = keep->NextNotKeepalive();
  ASSERT_TRUE(echo && echo->type == NET_MESSAGE);
  EXPECT_EQ(echo->message, (Bytes{0x70, 0x02, 0x55, 0x66}));
  EXPECT_TRUE(d.WaitLog("a message of 274 bytes dropped: longer than the interface's 273 bytes")) << d.Log();
  EXPECT_TRUE(d.WaitLog("a message of 5 bytes dropped: its length byte says 11 bytes")) << d.Log();
  const auto status = nlohmann::json::parse(StatusText(d.Dir()));
  const auto& client = status["interfaces"][0]["clients"][0];
  EXPECT_EQ(client["dropped"], 2);
  EXPECT_EQ(client["sent"], 1);
  EXPECT_EQ(client["received"], 1);
}

// The daemon sends a KEEPALIVE after 3 s of nothing, and drops a client
// from which nothing came for 9 s; a client that sends keepalives stays.
TEST(Sharing, KeepalivesAndSilentClients) {
  Daemon d({"ni=MIP/LON1"});
  ASSERT_TRUE(d.WaitLog("ni: MIP/LON1 open")) << d.Log();
  // Before the hello: the daemon's clock for this client starts later.
  const auto start = std::chrono::steady_clock::now();
  auto silent = d.Connect("ni");
  auto alive = d.Connect("ni");
  std::atomic<bool> done{false};
  std::thread beat([&] {
    sNetFrame k;
    k.nType = NET_KEEPALIVE;
    while (!done) {
      alive->Send(k);
      std::this_thread::sleep_for(1s);
    }
  });
  auto k = silent->Next(15s);
  const auto first = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(k && k->type == NET_KEEPALIVE);
  EXPECT_GE(first, 2990ms);
  while (silent->Next(20s)) {
  }
  const auto gone = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(silent->Ended());
  EXPECT_GE(gone, 8990ms);
  EXPECT_TRUE(d.WaitLog("gone: SILENT FOR 9 S")) << d.Log();
  done = true;
  beat.join();
  const auto status = nlohmann::json::parse(StatusText(d.Dir()));
  EXPECT_EQ(status["interfaces"][0]["clients"].size(), 1u);
}

// `ldvd status`: per interface its device and state, per client its user,
// process, queue and counts; for people and as JSON. `ldvtool list` shows
// the same interfaces as NET/ names with their number of clients, and
// nothing of a daemon once none runs.
TEST(Sharing, StatusAndListShowInterfacesAndClients) {
  Daemon d({"ni=MIP/LON1", "gone=SLTA/201"}, {{"VELMOR_COM201", "/nonexistent/tty"}});
  ASSERT_TRUE(d.WaitLog("ni: MIP/LON1 open")) << d.Log();
  ASSERT_TRUE(d.WaitLog("gone: SLTA/201 (/nonexistent/tty) did not open; trying again every 5000 ms")) << d.Log();
  auto a = d.Connect("ni");
  auto b = d.Connect("ni");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->SendMessage({0x70, 0x01, std::uint8_t(i)}));
  std::vector<Bytes> got;
  ASSERT_TRUE(ReadMessages(*b, 3, &got));
  auto r = RunLdvd({"status", "--socket-dir", d.Dir(), "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto s = nlohmann::json::parse(r.out);
  EXPECT_EQ(s["pid"], d.Pid());
  ASSERT_EQ(s["interfaces"].size(), 2u);
  const auto& ni = s["interfaces"][0];
  EXPECT_EQ(ni["name"], "ni");
  EXPECT_EQ(ni["device"], "MIP/LON1");
  EXPECT_EQ(ni["state"], "open");
  EXPECT_EQ(ni["neuron_id"], "05 01 23 45 67 89");
  ASSERT_EQ(ni["clients"].size(), 2u);
  const std::string user = getpwuid(getuid())->pw_name;
  for (const auto& c : ni["clients"]) {
    EXPECT_EQ(c["user"], user);
    EXPECT_EQ(c["pid"], getpid());
    EXPECT_EQ(c["received"], 3);
    EXPECT_GE(c["connected_s"], 0);
    EXPECT_TRUE(c["queue_bytes"].is_number());
  }
  EXPECT_EQ(ni["clients"][0]["sent"], 3);
  EXPECT_EQ(ni["clients"][1]["sent"], 0);
  EXPECT_EQ(s["interfaces"][1]["state"], "waiting to reopen");
  EXPECT_EQ(s["interfaces"][1]["reason"], "did not open");
  EXPECT_EQ(s["interfaces"][1]["clients"].size(), 0u);

  auto text = RunLdvd({"status", "--socket-dir", d.Dir()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("ni           MIP/LON1         open  (Neuron ID 05 01 23 45 67 89)\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  client 1  user " + user + "  pid " + std::to_string(getpid()) +
                          "  queue 0 bytes  received 3  sent 3  dropped 0  connected "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("gone         SLTA/201         waiting to reopen: did not open\n  no clients\n"),
            std::string::npos)
      << text.out;
  // Environment as the default directory; no daemon there is an error.
  auto env = RunLdvd({"status", "--json"}, {{"VELMOR_LDVD_DIR", d.Dir()}});
  EXPECT_EQ(env.exitCode, 0) << env.err;

  TempDir sysroot;  // no ports, so that list looks only at the daemon
  const std::map<std::string, std::string> listEnv = {{"VELMOR_LDVD_DIR", d.Dir()},
                                                      {"LDVTOOL_SYSROOT", sysroot.path().string()}};
  auto listJson = tooltest::RunTool({"list", "--json"}, listEnv);
  ASSERT_EQ(listJson.exitCode, 0) << listJson.err;
  const auto l = nlohmann::json::parse(listJson.out);
  EXPECT_EQ(l["shared_interfaces"],
            nlohmann::json::parse(R"([{"name": "NET/ni", "device": "MIP/LON1", "state": "open", "reason": null,
                                       "clients": 2},
                                      {"name": "NET/gone", "device": "SLTA/201", "state": "waiting to reopen",
                                       "reason": "did not open", "clients": 0}])"));
  EXPECT_TRUE(l["shared_interfaces_error"].is_null());
  auto list = tooltest::RunTool({"list"}, listEnv);
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("\nShared by the daemon ldvd (" + d.Dir() + "/.ldvd):\n"
                          "  NET/ni           MIP/LON1             open                     2 clients\n"
                          "  NET/gone         SLTA/201             waiting to reopen: did not open 0 clients\n"),
            std::string::npos)
      << list.out;
  d.Stop();
  auto listNone = tooltest::RunTool({"list", "--json"}, listEnv);
  ASSERT_EQ(listNone.exitCode, 0) << listNone.err;
  EXPECT_EQ(nlohmann::json::parse(listNone.out)["shared_interfaces"], nlohmann::json::array());
  auto listNoneText = tooltest::RunTool({"list"}, listEnv);
  EXPECT_EQ(listNoneText.exitCode, 0);
  EXPECT_EQ(listNoneText.out.find("Shared by"), std::string::npos) << listNoneText.out;
  EXPECT_EQ(listNoneText.err, "");
  auto none = RunLdvd({"status", "--socket-dir", d.Dir()});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("ldvd status: no daemon at " + d.Dir() + "/.ldvd"), std::string::npos) << none.err;
}

}  // namespace
