// broker.h - a real Mosquitto broker on a loopback port the test picks,
// with persistence in a temporary folder, and an MQTT client in the test
// process (libmosquitto) that collects what it is sent.
#pragma once

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "ldvd/harness.h"

namespace mqtttest {

using namespace std::chrono_literals;
using ldvdtest::Bytes;

using ldvdtest::FreeLoopbackPort;

inline bool Reachable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline std::string UserName() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

// mosquitto with `extra` configuration lines; Start and Stop may be called
// again (same port, same persistence folder).
class Broker {
 public:
  explicit Broker(const std::string& extra = "") : port_(FreeLoopbackPort()) {
    dir_ = tmp_.path().string();
    std::ofstream(dir_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                            << "persistence true\npersistence_location " << dir_ << "/\n"
                                            << "log_dest stderr\n"
                                            // (as root it would become the user mosquitto, who cannot
                                            // read the test's folders)
                                            << "user " << UserName() << "\n"
                                            << (extra.empty() ? "allow_anonymous true\n" : extra);
  }
  ~Broker() { Stop(); }
  void Start() {
    ASSERT_FALSE(process_);
    process_ = std::make_unique<tooltest::Process>(std::vector<std::string>{
        "/bin/sh", "-c", "exec mosquitto -c \"$0\" 2>>\"$0.log\"", dir_ + "/mosquitto.conf"});
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!Reachable(port_) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Reachable(port_)) << ReadFileBytes(dir_ + "/mosquitto.conf.log");
  }
  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    process_->Wait(20s);
    process_.reset();
  }
  int Port() const { return port_; }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }

 private:
  TempDir tmp_;
  std::string dir_;
  int port_;
  std::unique_ptr<tooltest::Process> process_;
};

struct Message {
  std::string topic;
  Bytes payload;
  bool retained = false;
  std::string Text() const { return std::string(payload.begin(), payload.end()); }
};

// A client of the broker that keeps every message it is sent.
class Client {
 public:
  // A persistent session (clean false) keeps its subscriptions and QoS 1
  // messages across a restart of the broker.
  Client(int port, const std::string& id, bool clean = true) {
    mosquitto_lib_init();
    m_ = mosquitto_new(id.c_str(), clean, this);
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* c = static_cast<Client*>(self);
      const auto* p = static_cast<const std::uint8_t*>(msg->payload);
      std::lock_guard<std::recursive_mutex> lock(c->mutex_);
      c->messages_.push_back({msg->topic, Bytes(p, p + msg->payloadlen), msg->retain});
      c->cv_.notify_all();
    });
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      auto* c = static_cast<Client*>(self);
      std::lock_guard<std::recursive_mutex> lock(c->mutex_);
      if (rc == 0)
        for (auto& [t, q] : c->subscriptions_) mosquitto_subscribe(m, nullptr, t.c_str(), q);
      c->connected_ = rc == 0;
      c->cv_.notify_all();
    });
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    EXPECT_EQ(mosquitto_connect(m_, "127.0.0.1", port, 10), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(m_);
    // Connected before anything is published: a message sent before the
    // broker's CONNACK may be sent again after it (a repeat, as QoS 1 allows).
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return connected_; })) << "no broker at port " << port;
  }
  ~Client() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  void Subscribe(const std::string& topic, int qos = 1) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      subscriptions_.emplace_back(topic, qos);
    }
    mosquitto_subscribe(m_, nullptr, topic.c_str(), qos);
  }
  void Publish(const std::string& topic, const Bytes& payload, int qos = 1) {
    mosquitto_publish(m_, nullptr, topic.c_str(), int(payload.size()), payload.data(), qos, false);
  }
  void Publish(const std::string& topic, const std::string& text, int qos = 1) {
    Publish(topic, Bytes(text.begin(), text.end()), qos);
  }
  // Waits until the messages so far satisfy pred.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
  }
  std::vector<Message> On(const std::string& topic) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<Message> out;
    for (auto& m : messages_)
      if (m.topic == topic) out.push_back(m);
    return out;
  }
  // Waits for a message on topic whose text contains `text`.
  bool WaitText(const std::string& topic, const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return WaitFor([&](const std::vector<Message>& all) {
      for (auto& m : all)
        if (m.topic == topic && m.Text().find(text) != std::string::npos) return true;
      return false;
    }, timeout);
  }
  // The last message on topic, as text ("" when none).
  std::string Last(const std::string& topic) {
    auto all = On(topic);
    return all.empty() ? "" : all.back().Text();
  }

 private:
  mosquitto* m_ = nullptr;
  // Recursive: a wait's predicate may ask On() or Last().
  std::recursive_mutex mutex_;
  std::condition_variable_any cv_;
  std::vector<Message> messages_;
  std::vector<std::pair<std::string, int>> subscriptions_;
  bool connected_ = false;
};

// Arguments of a daemon with one simulated native interface `lon1` on the
// broker under velmor/<site>.
inline std::vector<std::string> SiteArgs(const std::string& url, const std::string& site,
                                         std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--mqtt", url, "--mqtt-base", "velmor/" + site};
  if (std::find(more.begin(), more.end(), "--mqtt-client-id") == more.end())
    a.insert(a.end(), {"--mqtt-client-id", "test-" + site});
  a.insert(a.end(), more.begin(), more.end());
  a.push_back("lon1=LDV/LON1:");
  return a;
}

}  // namespace mqtttest
