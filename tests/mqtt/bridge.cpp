// bridge.cpp - ldvd's MQTT bridge end to end: real daemons with simulated
// native interfaces (which answer each message with itself), a real
// Mosquitto broker, and clients of it in the test process.
#include <nlohmann/json.hpp>

#include <set>

#include "mqtt/broker.h"
#include "sim/slta_adapter.h"

using namespace mqtttest;
using ldvdtest::Numbered;
using ldvdtest::SeqOf;
using Json = nlohmann::json;

namespace {

// One broker for the cases that need no restart and no credentials.
Broker* gBroker = nullptr;

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gBroker = new Broker();
    gBroker->Start();
  }
  static void TearDownTestSuite() {
    delete gBroker;
    gBroker = nullptr;
  }
};

// The sequence numbers of a sender's messages on a topic, in arrival order.
std::vector<std::uint32_t> Seqs(const std::vector<Message>& got, std::uint8_t sender) {
  std::vector<std::uint32_t> out;
  for (const auto& m : got)
    if (m.payload.size() >= 7 && m.payload[0] == 0x12 && m.payload[2] == sender) out.push_back(SeqOf(m.payload));
  return out;
}

std::size_t CountOn(const std::vector<Message>& all, const std::string& topic) {
  return std::size_t(std::count_if(all.begin(), all.end(), [&](const Message& m) { return m.topic == topic; }));
}

}  // namespace

TEST_F(Bridge, TwoSitesPublishEveryArrivalByteExactInOrderAndTxComesBackOnRx) {
  Client sub(gBroker->Port(), "sub-two-sites");
  sub.Subscribe("velmor/+/+/rx");
  sub.Subscribe("velmor/+/state");
  ldvdtest::Daemon site1(SiteArgs(gBroker->Url(), "site1"));
  ldvdtest::Daemon site2(SiteArgs(gBroker->Url(), "site2"));
  ASSERT_TRUE(site1.WaitLog("connected to the broker")) << site1.Log();
  ASSERT_TRUE(site2.WaitLog("connected to the broker")) << site2.Log();
  ASSERT_TRUE(sub.WaitText("velmor/site1/state", "online"));
  ASSERT_TRUE(sub.WaitText("velmor/site2/state", "online"));
  ASSERT_TRUE(site1.WaitLog("lon1: LDV/LON1: open"));
  ASSERT_TRUE(site2.WaitLog("lon1: LDV/LON1: open"));

  // Local clients write; the adapters' answers are the arrivals. Sizes vary
  // up to the longest message, so that each must arrive whole.
  auto c1 = site1.Connect("lon1");
  auto c2 = site2.Connect("lon1");
  constexpr std::uint32_t kCount = 200;
  std::vector<Bytes> sent1, sent2;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    sent1.push_back(Numbered(1, i, 7 + i % 200));
    sent2.push_back(Numbered(2, i, 7 + (i * 7) % 251));
    ASSERT_TRUE(c1->SendMessage(sent1.back()));
    ASSERT_TRUE(c2->SendMessage(sent2.back()));
  }
  ASSERT_TRUE(sub.WaitFor([&](const auto& all) {
    return CountOn(all, "velmor/site1/lon1/rx") >= kCount && CountOn(all, "velmor/site2/lon1/rx") >= kCount;
  })) << site1.Log() << site2.Log();
  for (auto [topic, sent] : {std::pair{"velmor/site1/lon1/rx", &sent1}, {"velmor/site2/lon1/rx", &sent2}}) {
    const auto got = sub.On(topic);
    ASSERT_EQ(got.size(), kCount) << topic;
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i].payload, (*sent)[i]) << topic << " #" << i;
  }

  // A message published to tx reaches the adapter; its answer comes on rx.
  Client pub(gBroker->Port(), "pub-two-sites");
  const Bytes m = Numbered(9, 4242, 20);
  pub.Publish("velmor/site1/lon1/tx", m);
  ASSERT_TRUE(sub.WaitFor([&](const auto&) { return Seqs(sub.On("velmor/site1/lon1/rx"), 9) == std::vector<std::uint32_t>{4242}; }));
  // ... and the local client sees it too.
  bool seen = false;
  for (int i = 0; i < 400 && !seen; ++i) {
    auto f = c1->NextNotKeepalive(5s);
    ASSERT_TRUE(f);
    seen = f->message == m;
  }
  EXPECT_TRUE(seen);

  // The last will: a killed daemon's state goes offline; back, it is online.
  c2.reset();
  site2.Stop(SIGKILL);
  ASSERT_TRUE(sub.WaitText("velmor/site2/state", "offline"));
  ldvdtest::Daemon again(SiteArgs(gBroker->Url(), "site2"));
  ASSERT_TRUE(sub.WaitFor([&](const auto&) { return sub.Last("velmor/site2/state") == "online"; })) << again.Log();

  // A clean stop: info "stopped" (retained), state "offline".
  Client late(gBroker->Port(), "late-two-sites");
  late.Subscribe("velmor/site1/lon1/info");
  ASSERT_TRUE(late.WaitText("velmor/site1/lon1/info", "\"open\""));
  const Json info = Json::parse(late.Last("velmor/site1/lon1/info"));
  EXPECT_EQ(info["device"], "LDV/LON1:");
  EXPECT_EQ(info["kind"], "LDV");
  EXPECT_EQ(info["neuron_id"], "05 01 23 45 67 89");
  c1.reset();
  site1.Stop();
  ASSERT_TRUE(late.WaitText("velmor/site1/lon1/info", "\"stopped\""));
  const Json stopped = Json::parse(late.Last("velmor/site1/lon1/info"));
  EXPECT_EQ(stopped["counters"]["rx"], kCount + 1);
  EXPECT_EQ(stopped["counters"]["tx"], 1);
  EXPECT_TRUE(sub.WaitFor([&](const auto&) { return sub.Last("velmor/site1/state") == "offline"; }));
}

TEST_F(Bridge, MalformedTxAndTxJsonRepeatsAreRefusedWithTheirReasonAndNeverReachTheLine) {
  Client sub(gBroker->Port(), "sub-refused");
  sub.Subscribe("velmor/site3/lon1/#");
  ldvdtest::Daemon site(SiteArgs(gBroker->Url(), "site3"));
  ASSERT_TRUE(site.WaitLog("connected to the broker"));
  ASSERT_TRUE(sub.WaitText("velmor/site3/lon1/info", "\"open\"")) << site.Log();
  Client pub(gBroker->Port(), "pub-refused");
  struct Case {
    std::string topic;
    Bytes payload;
    std::string reason;
  };
  const std::string json = "velmor/site3/lon1/tx/json";
  const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  Bytes wrongLength = Numbered(7, 1, 12);
  wrongLength[1] = 3;
  const std::vector<Case> cases = {
      {"velmor/site3/lon1/tx", wrongLength, "its length byte says 5 bytes, it has 12"},
      {"velmor/site3/lon1/tx", Bytes{0x12}, "too short"},
      {"velmor/site3/lon1/tx", Numbered(7, 2, 274), "longer than the interface's 273 bytes"},
      {json, text("{\"hex\": \"12 02 0\"}"), "not hex digits"},
      {json, text("[1]"), "not a JSON object"},
      {json, text("{\"hex\": \"12 03 00\"}"), "its length byte says 5 bytes, it has 3"},
  };
  for (const Case& c : cases) pub.Publish(c.topic, c.payload);
  // A write with an id goes through once; its repeat is refused.
  pub.Publish(json, text("{\"hex\": \"12 05 07 00 00 00 03\", \"id\": \"w-1\"}"));
  pub.Publish(json, text("{\"hex\": \"1205070000000\x33\", \"id\": \"w-1\"}"));
  pub.Publish(json, text("{\"hex\": \"12 05 07 00 00 00 04\", \"id\": \"w-2\"}"));
  ASSERT_TRUE(sub.WaitFor([&](const auto&) { return Seqs(sub.On("velmor/site3/lon1/rx"), 7).size() >= 2; }));
  ASSERT_TRUE(sub.WaitFor([&](const auto& all) { return CountOn(all, "velmor/site3/lon1/error") >= cases.size() + 1; }));
  const auto errors = sub.On("velmor/site3/lon1/error");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json e = Json::parse(errors[i].Text());
    EXPECT_EQ(e["what"], "refused") << i;
    EXPECT_NE(e["reason"].get<std::string>().find(cases[i].reason), std::string::npos) << e.dump();
    EXPECT_EQ(e["time"].get<std::string>().size(), 24u) << e.dump();  // 2026-12-26T05:30:00.123Z
  }
  const Json repeat = Json::parse(errors[cases.size()].Text());
  EXPECT_EQ(repeat["what"], "refused");
  EXPECT_NE(repeat["reason"].get<std::string>().find("repeat of id \"w-1\""), std::string::npos) << repeat.dump();
  // Only the two good writes reached the adapter (its answers are all of rx).
  EXPECT_EQ(Seqs(sub.On("velmor/site3/lon1/rx"), 7), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(sub.On("velmor/site3/lon1/rx").size(), 2u);
}

// A slow line: while the interface's queue is full, up to 100 messages
// wait in the bridge; the rest are refused as "interface busy", and what
// was taken reaches the line whole and in order.
TEST_F(Bridge, AFullInterfaceKeeps100WaitingAndRefusesTheRestAsBusy) {
  sim::SltaAdapter adapter;
  adapter.SetBaudRate(115200);
  ASSERT_TRUE(adapter.Start());
  adapter.Model().SetLoopback(false);
  Client sub(gBroker->Port(), "sub-busy");
  sub.Subscribe("velmor/site6/lon1/error");
  ldvdtest::Daemon site({"--mqtt", gBroker->Url(), "--mqtt-base", "velmor/site6", "--mqtt-client-id", "test-site6",
                         "lon1=SLTA/47:115200"},
                        {{"VELMOR_COM47", adapter.SlavePath()}});
  ASSERT_TRUE(site.WaitLog("lon1: SLTA/47:115200 open")) << site.Log();
  ASSERT_TRUE(site.WaitLog("connected to the broker"));
  std::this_thread::sleep_for(100ms);  // (subscribed to tx)
  Client pub(gBroker->Port(), "pub-busy");
  constexpr std::uint32_t kCount = 400;
  for (std::uint32_t i = 0; i < kCount; ++i) pub.Publish("velmor/site6/lon1/tx", Numbered(8, i, 200));
  // Each message is either refused as busy or written.
  std::set<std::uint32_t> refused;
  const auto busy = [&] {
    refused.clear();
    for (const auto& m : sub.On("velmor/site6/lon1/error")) {
      const Json e = Json::parse(m.Text());
      EXPECT_EQ(e["reason"], "interface busy") << e.dump();
      Bytes b;
      const std::string hex = e["hex"];
      for (std::size_t k = 0; k + 1 < hex.size(); k += 2) b.push_back(std::uint8_t(std::stoul(hex.substr(k, 2), nullptr, 16)));
      refused.insert(SeqOf(b));
    }
    return refused.size();
  };
  std::vector<std::uint32_t> written;
  const auto done = [&] {
    written.clear();
    for (const auto& m : adapter.HostMessages())
      if (m.size() == 200 && m[2] == 8) written.push_back(SeqOf(Bytes(m.begin(), m.end())));
    return std::set<std::uint32_t>(written.begin(), written.end()).size() + busy() >= kCount;
  };
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_GT(busy(), 0u) << site.Log();
  // A raw tx at QoS 1 may come twice (the broker's rules): in order once
  // repeats are dropped, and each message written or refused.
  std::vector<std::uint32_t> distinct;
  for (auto w : written) {
    if (distinct.empty() || w > distinct.back()) distinct.push_back(w);
    else EXPECT_TRUE(std::binary_search(distinct.begin(), distinct.end(), w)) << "out of order: " << w;
  }
  EXPECT_EQ(distinct.size() + busy(), kCount);
  for (auto w : distinct) EXPECT_EQ(refused.count(w), 0u) << w;
  EXPECT_GE(distinct.size(), 100u);  // the bridge's 100 and what the library's queue took
}

// Two daemons with one client id: the broker drops the first, which says
// why that may be.
TEST_F(Bridge, ADuplicateClientIdIsNamedWhenTheBrokerDropsTheConnection) {
  ldvdtest::Daemon first(SiteArgs(gBroker->Url(), "dup1", {"--mqtt-client-id", "test-dup"}));
  ASSERT_TRUE(first.WaitLog("connected to the broker"));
  ldvdtest::Daemon second(SiteArgs(gBroker->Url(), "dup2", {"--mqtt-client-id", "test-dup"}));
  ASSERT_TRUE(first.WaitLog("(a second client with the id test-dup makes the broker drop this one)")) << first.Log();
}

TEST_F(Bridge, RxJsonCarriesTimeHexAndTheDecodedCommand) {
  Client sub(gBroker->Port(), "sub-json");
  sub.Subscribe("velmor/site4/lon1/rx/json");
  ldvdtest::Daemon site(SiteArgs(gBroker->Url(), "site4", {"--mqtt-rx-json"}));
  ASSERT_TRUE(site.WaitLog("lon1: LDV/LON1: open"));
  ASSERT_TRUE(site.WaitLog("connected to the broker"));
  auto c = site.Connect("lon1");
  ASSERT_TRUE(c->SendMessage(Numbered(5, 77, 9)));
  ASSERT_TRUE(sub.WaitFor([&](const auto& all) { return !all.empty(); })) << site.Log();
  const Json j = Json::parse(sub.Last("velmor/site4/lon1/rx/json"));
  EXPECT_EQ(j["hex"], "1207050000004D0000");
  EXPECT_EQ(j["command"], 0x12);
  EXPECT_FALSE(j["decoded"].get<std::string>().empty());
  EXPECT_EQ(j["time"].get<std::string>().back(), 'Z');
}

TEST_F(Bridge, ThePythonExampleWritesAMessageAndReadsTheAnswer) {
  ldvdtest::Daemon site(SiteArgs(gBroker->Url(), "site5"));
  ASSERT_TRUE(site.WaitLog("lon1: LDV/LON1: open"));
  ASSERT_TRUE(site.WaitLog("connected to the broker"));
  tooltest::Process py({"/usr/bin/python3", VELMOR_MQTT_EXAMPLE, "--host", "127.0.0.1", "--port",
                        std::to_string(gBroker->Port()), "--base", "velmor/site5", "--name", "lon1", "12 03 01 02 03"});
  const auto r = py.Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("answer: 12 03 01 02 03"), std::string::npos) << r.out << r.err;
}

// The broker stopped and started again while the interface keeps talking:
// a persistent QoS 1 subscriber gets every message at least once, in order
// once repeats are dropped, or the loss is counted as overflow.
TEST(BridgeRestart, TheBrokerRestartedMidTrafficLosesNothingUncounted) {
  Broker broker;
  broker.Start();
  Client sub(broker.Port(), "persistent-sub", false);
  sub.Subscribe("velmor/+/lon1/#");
  ldvdtest::Daemon site(SiteArgs(broker.Url(), "r1"));
  // A second site with a small buffer: what does not fit is counted.
  ldvdtest::Daemon small(SiteArgs(broker.Url(), "r2", {"--mqtt-buffer", "20"}));
  ASSERT_TRUE(site.WaitLog("connected to the broker"));
  ASSERT_TRUE(small.WaitLog("connected to the broker"));
  ASSERT_TRUE(site.WaitLog("lon1: LDV/LON1: open"));
  ASSERT_TRUE(small.WaitLog("lon1: LDV/LON1: open"));
  auto c = site.Connect("lon1");
  auto s = small.Connect("lon1");
  std::uint32_t seq = 0;
  const auto burst = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i, ++seq) {
      ASSERT_TRUE(c->SendMessage(Numbered(1, seq)));
      ASSERT_TRUE(s->SendMessage(Numbered(2, seq)));
    }
  };
  burst(100);
  ASSERT_TRUE(sub.WaitFor([&](const auto& all) { return CountOn(all, "velmor/r1/lon1/rx") >= 50; }));
  broker.Stop();
  burst(100);
  // Both daemons have taken the burst (their clients' answers came back).
  for (auto* client : {c.get(), s.get()}) {
    std::size_t answers = 0;
    while (answers < 200) {
      auto f = client->NextNotKeepalive(10s);
      ASSERT_TRUE(f);
      if (f->type == NET_MESSAGE) ++answers;
    }
  }
  broker.Start();
  burst(100);
  ASSERT_TRUE(sub.WaitFor([&](const auto& all) {
    std::set<std::uint32_t> got;
    for (auto s : Seqs(std::vector<Message>(all.begin(), all.end()), 1)) got.insert(s);
    return got.size() == 300;
  }, 40s)) << site.Log();
  // In order after repeats are dropped.
  for (auto [topic, sender] : {std::pair{"velmor/r1/lon1/rx", 1}, {"velmor/r2/lon1/rx", 2}}) {
    std::vector<std::uint32_t> distinct;
    for (auto s : Seqs(sub.On(topic), std::uint8_t(sender))) {
      if (distinct.empty() || s > distinct.back()) distinct.push_back(s);
      else EXPECT_TRUE(std::find(distinct.begin(), distinct.end(), s) != distinct.end()) << topic << " out of order: " << s;
    }
    if (sender == 1) {
      EXPECT_EQ(distinct.size(), 300u);
    }
  }
  // The small buffer: every message arrived or was counted as overflow,
  // and the overflow is reported on error and in info.
  ASSERT_TRUE(sub.WaitText("velmor/r2/lon1/error", "\"overflow\"")) << small.Log();
  small.Stop();
  ASSERT_TRUE(sub.WaitText("velmor/r2/lon1/info", "\"stopped\""));
  const Json info = Json::parse(sub.Last("velmor/r2/lon1/info"));
  std::set<std::uint32_t> got;
  for (auto s : Seqs(sub.On("velmor/r2/lon1/rx"), 2)) got.insert(s);
  const std::uint64_t overflow = info["counters"]["overflow"];
  EXPECT_GT(overflow, 0u);
  EXPECT_EQ(got.size() + overflow, 300u) << info.dump();
}

// One broker with user names: plain with a password file, and TLS with a
// CA made for the test.
TEST(BridgeAccess, WrongCredentialsAreReportedWhileLocalClientsAreServedAndTlsIsVerified) {
  TempDir tmp;
  const std::string d = tmp.path().string();
  const int tlsPort = FreeLoopbackPort();
  const std::string make =
      "set -e; cd '" + d + "'; mosquitto_passwd -b -c passwd site s3cret-pw 2>/dev/null;"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj /CN=velmor-test-ca 2>/dev/null;"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr"
      " -subj /CN=localhost 2>/dev/null;"
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile san 2>/dev/null;"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key -out other.pem"
      " -days 2 -subj /CN=other-ca 2>/dev/null; chmod 644 server.key";
  ASSERT_EQ(std::system(make.c_str()), 0);
  Broker broker("allow_anonymous false\npassword_file " + d + "/passwd\nlistener " + std::to_string(tlsPort) +
                " 127.0.0.1\ncafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d + "/server.key\n");
  broker.Start();

  // Credentials readable by others are refused before anything starts.
  const std::string creds = d + "/creds";
  std::ofstream(creds) << "site:wrong-pw\n";
  chmod(creds.c_str(), 0644);
  const auto open = ldvdtest::RunLdvd({"--socket-dir", d + "/s0", "--socket-group", "-", "--mqtt", broker.Url(),
                                       "--mqtt-credentials", creds, "lon1=LDV/LON1:"});
  EXPECT_EQ(open.exitCode, 1);
  EXPECT_NE(open.err.find("has mode 0644"), std::string::npos) << open.err;

  // Wrong ones: said clearly, and the interface is still served locally.
  chmod(creds.c_str(), 0600);
  ldvdtest::Daemon wrong(SiteArgs(broker.Url(), "a1", {"--mqtt-credentials", creds}));
  ASSERT_TRUE(wrong.WaitLog("refused the connection: Connection Refused: not authorised")) << wrong.Log();
  EXPECT_NE(wrong.Log().find("check the credentials"), std::string::npos);
  ASSERT_TRUE(wrong.WaitLog("lon1: LDV/LON1: open"));
  auto c = wrong.Connect("lon1");
  ASSERT_TRUE(c->SendMessage(Numbered(3, 1)));
  auto f = c->NextNotKeepalive(10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, Numbered(3, 1));

  // TLS: the broker's chain and name verified against the test CA; the
  // user name from the environment, never in the log.
  const std::map<std::string, std::string> env = {{"VELMOR_MQTT_USERNAME", "site"}, {"VELMOR_MQTT_PASSWORD", "s3cret-pw"}};
  const std::string tlsUrl = "mqtts://localhost:" + std::to_string(tlsPort);
  ldvdtest::Daemon good(SiteArgs(tlsUrl, "a2", {"--mqtt-ca", d + "/ca.pem"}), env);
  ASSERT_TRUE(good.WaitLog("connected to the broker " + tlsUrl)) << good.Log();
  // A CA that did not sign the broker's certificate: refused.
  ldvdtest::Daemon untrusted(SiteArgs(tlsUrl, "a3", {"--mqtt-ca", d + "/other.pem"}), env);
  ASSERT_TRUE(untrusted.WaitLog("TLS failed")) << untrusted.Log();
  for (auto* daemon : {&wrong, &good, &untrusted}) {
    daemon->Stop();
    EXPECT_EQ(daemon->Log().find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(daemon->Log().find("wrong-pw"), std::string::npos);
  }
}

TEST(BridgeOptions, BadOptionsAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--mqtt", "http://x"}, "is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
      {{"--mqtt", "mqtt://host:0"}, "the port is a number from 1 to 65535"},
      {{"--mqtt", "mqtt://"}, "names no host"},
      {{"--mqtt", "mqtt://h", "--mqtt-qos-rx", "2"}, "--mqtt-qos-rx is 0 or 1"},
      {{"--mqtt", "mqtt://h", "--mqtt-base", "a/+/b"}, "is no topic"},
      {{"--mqtt", "mqtt://h", "--mqtt-ca", "/etc/hostname"}, "are for an mqtts:// broker"},
      {{"--mqtt-base", "x"}, "without --mqtt URL"},
      {{"--mqtt", "mqtt://h", "--mqtt-credentials", "/nonexistent"}, "No such file"},
  };
  for (const Case& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--socket-group", "-", "lon1=LDV/LON1:"});
    const auto r = ldvdtest::RunLdvd(args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}
