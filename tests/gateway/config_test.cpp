// The configuration file: every section with its defaults, and a table of
// bad files, each with the message (file, line, key) it must give.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "app/config.h"
#include "os/system.h"

namespace {

using gw::parseConfig;

TEST(GatewayConfig, EmptyFileGivesEveryDefault) {
  gw::ConfigResult r = parseConfig("", "g.toml");
  ASSERT_TRUE(r.ok());
  const gw::Config& c = r.config;
  EXPECT_EQ(c.scan.periodMs, 100);
  EXPECT_EQ(c.scan.threads, 0);
  EXPECT_EQ(c.scan.timeoutMs, 1000);
  EXPECT_EQ(c.scan.backoffFirstMs, 500);
  EXPECT_EQ(c.scan.backoffMaxMs, 30000);
  EXPECT_FALSE(c.scan.discover);
  EXPECT_EQ(c.scan.searchWaitMs, 500);
  EXPECT_TRUE(c.modbus.enabled);
  EXPECT_EQ(c.modbus.listen, "127.0.0.1");
  EXPECT_EQ(c.modbus.port, 502);
  EXPECT_TRUE(c.modbus.allow.empty());
  EXPECT_FALSE(c.mqtt.enabled);
  EXPECT_EQ(c.mqtt.port, 1883);
  EXPECT_FALSE(c.mqtt.usesTls());
  EXPECT_EQ(c.mqtt.clientId, "quorvex-" + gw::os::hostName());
  EXPECT_EQ(c.mqtt.prefix, "quorvex/" + gw::os::hostName());
  EXPECT_EQ(c.mqtt.qosState, 1);
  EXPECT_EQ(c.mqtt.heartbeat, 60);
  EXPECT_TRUE(c.mqtt.discovery);
  EXPECT_EQ(c.mqtt.discoveryPrefix, "homeassistant");
  EXPECT_FALSE(c.http.enabled);
  EXPECT_EQ(c.http.port, 8080);
  EXPECT_EQ(c.http.listen, "127.0.0.1");
  EXPECT_EQ(c.log.level, "info");
  EXPECT_TRUE(c.history.enabled);
  EXPECT_EQ(c.history.flushMs, 1000);
  EXPECT_EQ(c.history.retentionDays, 90);
  EXPECT_EQ(c.history.maxMb, 1024);
  EXPECT_EQ(c.history.queueSize, 100000);
  EXPECT_EQ(c.history.auditWaitMs, 2000);
}

TEST(GatewayConfig, EverySectionAndEveryWayOfReachingAUnit) {
  gw::ConfigResult r = parseConfig(R"(
[scan]
period_ms = 250
threads = 8
timeout_ms = 300
backoff_first_ms = 100
backoff_max_ms = 2000
discover = true
search_wait_ms = 800
failures_offline = 2

[[unit]]
ip = "192.0.2.10"
name = "press-1"

[[unit]]
mac = "02:51:56:00:00:0a"
modbus_unit = 7

[[unit]]
host = "unit3.plant"
id = 3
model = 4

[[unit]]
via = "198.51.100.1"
config_port = 40001
data_port = 10003
cp_port = 40002

[[unit]]
id = 5
model = 0

[modbus]
listen = "0.0.0.0"
port = 1502
allow = ["127.0.0.1", "10.1.0.0/16"]
max_clients = 8

[mqtt]
host = "broker"
username = "gw"
password = "secret"
tls = true
tls_verify = false
prefix = "plant/a"

[http]
port = 8081
token = "t0k"

[log]
level = "debug"

[history]
enabled = false
path = "/var/lib/quorvex/h.db"
flush_ms = 250
retention_days = 0
max_mb = 64
queue_size = 5000
audit_wait_ms = 100
)",
                                   "g.toml");
  ASSERT_TRUE(r.ok()) << r.errors[0].text();
  const gw::Config& c = r.config;
  EXPECT_EQ(c.scan.periodMs, 250);
  EXPECT_EQ(c.scan.failuresOffline, 2);
  ASSERT_EQ(c.units.size(), 5u);
  EXPECT_EQ(c.units[0].way, gw::UnitWay::Ip);
  EXPECT_EQ(c.units[0].modbusUnit, 1);  // its place in the list
  EXPECT_EQ(c.units[1].way, gw::UnitWay::Mac);
  EXPECT_EQ(c.units[1].mac[5], 0x0a);
  EXPECT_EQ(c.units[1].modbusUnit, 7);
  EXPECT_EQ(c.units[2].way, gw::UnitWay::Host);
  EXPECT_EQ(c.units[2].model.value_or(-1), 4);
  EXPECT_EQ(c.units[3].way, gw::UnitWay::Via);
  EXPECT_EQ(c.units[3].configPort, 40001);
  EXPECT_EQ(c.units[3].dataPort, 10003);
  EXPECT_EQ(c.units[4].way, gw::UnitWay::IdModel);
  EXPECT_EQ(c.units[4].line, 31);
  EXPECT_EQ(c.modbus.port, 1502);
  ASSERT_EQ(c.modbus.allow.size(), 2u);
  std::uint32_t a;
  ASSERT_TRUE(gw::parseIpv4("10.1.200.3", &a));
  EXPECT_TRUE(c.modbus.allows(a));
  ASSERT_TRUE(gw::parseIpv4("10.2.0.1", &a));
  EXPECT_FALSE(c.modbus.allows(a));
  EXPECT_TRUE(c.mqtt.enabled);
  EXPECT_EQ(c.mqtt.password, "secret");
  EXPECT_TRUE(c.mqtt.usesTls());  // without a file: the system's roots
  EXPECT_FALSE(c.mqtt.tlsVerify);
  EXPECT_EQ(c.mqtt.prefix, "plant/a");
  EXPECT_TRUE(c.http.enabled);
  EXPECT_EQ(c.http.token, "t0k");
  gw::HistoryConfig h;
  h.enabled = false;
  h.path = "/var/lib/quorvex/h.db";
  h.flushMs = 250;
  h.retentionDays = 0;
  h.maxMb = 64;
  h.queueSize = 5000;
  h.auditWaitMs = 100;
  EXPECT_EQ(c.history, h);
}

struct BadCase {
  const char* what;
  const char* text;
  const char* message;  // the whole first message
};

class GatewayBadConfig : public ::testing::TestWithParam<BadCase> {};

TEST_P(GatewayBadConfig, NamesFileLineAndKey) {
  gw::ConfigResult r = parseConfig(GetParam().text, "bad.toml");
  ASSERT_FALSE(r.ok()) << GetParam().what;
  EXPECT_EQ(r.errors[0].text(), GetParam().message) << GetParam().what;
}

const BadCase kBadCases[] = {
    {"unknown key", "[scan]\nperiod_ms = 100\nperiod = 5\n",
     "bad.toml:3: scan.period: unknown key"},
    {"unknown section", "[scann]\nperiod_ms = 100\n", "bad.toml:1: scann: unknown section or key"},
    {"wrong type", "[scan]\nperiod_ms = \"fast\"\n",
     "bad.toml:2: scan.period_ms: must be an integer (got a string)"},
    {"fraction", "[scan]\ntimeout_ms = 1.5\n",
     "bad.toml:2: scan.timeout_ms: must be an integer (got a number with a fraction)"},
    {"out of range", "[scan]\nperiod_ms = 5\n",
     "bad.toml:2: scan.period_ms: must be between 10 and 3600000 (got 5)"},
    {"back-off order", "[scan]\nbackoff_first_ms = 5000\nbackoff_max_ms = 1000\n",
     "bad.toml:3: scan.backoff_max_ms: backoff_max_ms (1000) must not be below backoff_first_ms "
     "(5000)"},
    {"bool", "[scan]\ndiscover = 1\n", "bad.toml:2: scan.discover: must be true or false (got an integer)"},
    {"unit without a way", "[[unit]]\nname = \"a\"\n",
     "bad.toml:1: unit: give one of ip, mac, host or via (or id and model of a searched unit)"},
    {"two ways", "[[unit]]\nip = \"10.0.0.1\"\nhost = \"x\"\n",
     "bad.toml:3: unit.host: give only one of ip, mac, host and via (also found: ip)"},
    {"bad ip", "[[unit]]\nip = \"10.0.0.256\"\n",
     "bad.toml:2: unit.ip: not an IPv4 address: \"10.0.0.256\""},
    {"bad mac", "[[unit]]\nmac = \"02:51:56:00:00\"\n",
     "bad.toml:2: unit.mac: not a MAC address (00:11:22:33:44:55): \"02:51:56:00:00\""},
    {"bad name", "[[unit]]\nhost = \"a\"\nname = \"press 1\"\n",
     "bad.toml:3: unit.name: \"press 1\" is not a unit name (1 to 64 letters, digits, '-' and "
     "'_')"},
    {"name with a slash", "[[unit]]\nhost = \"a\"\nname = \"a/b\"\n",
     "bad.toml:3: unit.name: \"a/b\" is not a unit name (1 to 64 letters, digits, '-' and '_')"},
    {"duplicate name", "[[unit]]\nhost = \"a\"\nname = \"x\"\n[[unit]]\nhost = \"b\"\nname = \"x\"\n",
     "bad.toml:6: unit.name: name \"x\" is already used by the unit at line 1"},
    {"duplicate modbus_unit",
     "[[unit]]\nhost = \"a\"\nmodbus_unit = 2\n\n[[unit]]\nhost = \"b\"\nmodbus_unit = 2\n",
     "bad.toml:7: unit.modbus_unit: modbus_unit 2 is already used by the unit at line 1"},
    {"modbus_unit against a later place",
     "[[unit]]\nhost = \"a\"\nmodbus_unit = 2\n[[unit]]\nhost = \"b\"\n",
     "bad.toml:3: unit.modbus_unit: modbus_unit 2 is the place in the list of the unit at line 4, "
     "which has no modbus_unit of its own"},
    {"modbus_unit against an earlier place",
     "[[unit]]\nhost = \"a\"\n[[unit]]\nhost = \"b\"\nmodbus_unit = 1\n",
     "bad.toml:5: unit.modbus_unit: modbus_unit 1 is already used by the unit at line 1 (its place "
     "in the list)"},
    {"modbus_unit range", "[[unit]]\nhost = \"a\"\nmodbus_unit = 248\n",
     "bad.toml:3: unit.modbus_unit: must be between 1 and 247 (got 248)"},
    {"same unit twice", "[[unit]]\nhost = \"a\"\n[[unit]]\nname = \"b\"\nhost = \"a\"\n",
     "bad.toml:5: unit.host: the same unit as at line 1"},
    {"same router and ports twice",
     "[[unit]]\nvia = \"r\"\ndata_port = 1\n[[unit]]\ndata_port = 1\nvia = \"r\"\n",
     "bad.toml:6: unit.via: the same unit as at line 1"},
    {"port without via", "[[unit]]\nhost = \"a\"\ndata_port = 10001\n",
     "bad.toml:3: unit.data_port: only with via (a unit reached through a router)"},
    {"unit as a table", "[unit]\nhost = \"a\"\n", "bad.toml:1: unit: must be written as [[unit]] tables"},
    {"unknown unit key", "[[unit]]\nhost = \"a\"\nport = 5\n", "bad.toml:3: unit.port: unknown key"},
    {"listen", "[modbus]\nlisten = \"localhost\"\n",
     "bad.toml:2: modbus.listen: not an IPv4 address: \"localhost\""},
    {"allow entry", "[modbus]\nallow = [\"10.0.0.0/33\"]\n",
     "bad.toml:2: modbus.allow: not an IPv4 address or network (A.B.C.D or A.B.C.D/N): "
     "\"10.0.0.0/33\""},
    {"allow type", "[modbus]\nallow = \"10.0.0.1\"\n",
     "bad.toml:2: modbus.allow: must be a list of strings (got a string)"},
    {"max_clients", "[modbus]\nmax_clients = 0\n",
     "bad.toml:2: modbus.max_clients: must be between 1 and 1024 (got 0)"},
    {"mqtt without host", "[mqtt]\nport = 1883\n", "bad.toml:1: mqtt: host is required when MQTT is enabled"},
    {"mqtt qos", "[mqtt]\nhost = \"b\"\nqos_state = 3\n",
     "bad.toml:3: mqtt.qos_state: must be between 0 and 2 (got 3)"},
    {"mqtt both passwords", "[mqtt]\nhost = \"b\"\npassword = \"x\"\npassword_file = \"/nonexistent\"\n",
     "bad.toml:4: mqtt.password_file: give password or password_file, not both"},
    {"mqtt cert without key", "[mqtt]\nhost = \"b\"\ntls_cert_file = \"c.pem\"\n",
     "bad.toml:3: mqtt.tls_cert_file: tls_cert_file and tls_key_file go together"},
    {"mqtt tls off with a CA", "[mqtt]\nhost = \"b\"\ntls = false\ntls_ca_file = \"ca.pem\"\n",
     "bad.toml:3: mqtt.tls: false, but tls_ca_file or tls_cert_file is given"},
    {"mqtt prefix", "[mqtt]\nhost = \"b\"\nprefix = \"a/#\"\n",
     "bad.toml:3: mqtt.prefix: must not contain '#' or '+' nor end with '/'"},
    {"http token file missing", "[http]\ntoken_file = \"/nonexistent/token\"\n",
     "bad.toml:2: http.token_file: cannot read /nonexistent/token: No such file or directory"},
    {"http port", "[http]\nport = 70000\n", "bad.toml:2: http.port: must be between 1 and 65535 (got 70000)"},
    {"http event streams", "[http]\nmax_event_streams = 0\n",
     "bad.toml:2: http.max_event_streams: must be between 1 and 1024 (got 0)"},
    {"http request timeout", "[http]\nrequest_timeout_s = 0\n",
     "bad.toml:2: http.request_timeout_s: must be between 1 and 3600 (got 0)"},
    {"http per client", "[http]\nmax_connections_per_client = 5000\n",
     "bad.toml:2: http.max_connections_per_client: must be between 1 and 4096 (got 5000)"},
    {"http broadcast", "[http]\nallow_broadcast = \"no\"\n",
     "bad.toml:2: http.allow_broadcast: must be true or false (got a string)"},
    {"http listen", "[http]\nlisten = \"localhost\"\n",
     "bad.toml:2: http.listen: not an IPv4 address: \"localhost\""},
    {"http key without cert", "[http]\ntls_key_file = \"k.pem\"\n",
     "bad.toml:2: http.tls_key_file: tls_cert_file and tls_key_file go together"},
    {"log file size", "[log]\nfile_max_mb = 0\n",
     "bad.toml:2: log.file_max_mb: must be between 1 and 1024 (got 0)"},
    {"log level", "[log]\nlevel = \"verbose\"\n",
     "bad.toml:2: log.level: must be \"error\", \"warn\", \"info\" or \"debug\" (got \"verbose\")"},
    {"section as a value", "scan = 5\n", "bad.toml:1: scan: must be a table ([scan])"},
    {"history flush", "[history]\nflush_ms = 5\n",
     "bad.toml:2: history.flush_ms: must be between 10 and 60000 (got 5)"},
    {"history path", "[history]\npath = \"\"\n", "bad.toml:2: history.path: must not be empty"},
    {"history retention", "[history]\nretention_days = -1\n",
     "bad.toml:2: history.retention_days: must be between 0 and 36500 (got -1)"},
    {"history size", "[history]\nmax_mb = \"1G\"\n",
     "bad.toml:2: history.max_mb: must be an integer (got a string)"},
    {"history queue", "[history]\nqueue_size = 10\n",
     "bad.toml:2: history.queue_size: must be between 1000 and 10000000 (got 10)"},
    {"history key", "[history]\nfile = \"h.db\"\n", "bad.toml:2: history.file: unknown key"},
};

INSTANTIATE_TEST_SUITE_P(Table, GatewayBadConfig, ::testing::ValuesIn(kBadCases));

TEST(GatewayConfig, SyntaxErrorNamesTheLine) {
  gw::ConfigResult r = parseConfig("[scan]\nperiod_ms = = 3\n", "bad.toml");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].line, 2);
  EXPECT_EQ(r.errors[0].text().rfind("bad.toml:2: ", 0), 0u) << r.errors[0].text();
}

TEST(GatewayConfig, EveryErrorIsReportedNotOnlyTheFirst) {
  gw::ConfigResult r = parseConfig("[scan]\nperiod_ms = 1\nthreads = -1\nbogus = 1\n", "bad.toml");
  ASSERT_EQ(r.errors.size(), 3u);
  EXPECT_EQ(r.errors[0].line, 2);
  EXPECT_EQ(r.errors[1].line, 3);
  EXPECT_EQ(r.errors[2].line, 4);
}

// A line of a TOML file, commented out or not: the name of a table
// header ("[scan]", "[[unit]]") into *table, or of a key ("port = 1") into
// *key.
void nameOnLine(const std::string& line, std::string* table, std::string* key) {
  std::size_t i = line.find_first_not_of("# ");
  if (i == std::string::npos) return;
  bool header = line[i] == '[';
  i = line.find_first_not_of('[', i);
  std::size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", i);
  if (end == std::string::npos || end == i) return;
  std::string name = line.substr(i, end - i);
  std::size_t next = line.find_first_not_of(' ', end);
  if (header && line[end] == ']') *table = name;
  if (!header && next != std::string::npos && line[next] == '=') *key = name;
}

// The example configuration: every key the parser knows is in it (written,
// or commented out where it cannot be written as it is), every key it shows
// is one the parser knows, and it passes as it is.
TEST(GatewayConfig, TheExampleShowsEveryKeyAndPasses) {
  std::ifstream in(QVX_GW_EXAMPLE);
  ASSERT_TRUE(in) << QVX_GW_EXAMPLE;
  std::map<std::string, int> shown;  // "section.key" -> first line
  std::string section, line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::string key;
    nameOnLine(line, &section, &key);
    if (!section.empty() && !key.empty()) shown.emplace(section + "." + key, n);
  }
  std::vector<std::string> keys = gw::configKeys();
  ASSERT_GT(keys.size(), 50u);
  for (const std::string& k : keys) EXPECT_EQ(shown.count(k), 1u) << "a key of the parser is not in " << QVX_GW_EXAMPLE << ": " << k;
  std::set<std::string> known(keys.begin(), keys.end());
  for (const auto& [k, n] : shown) {
    EXPECT_EQ(known.count(k), 1u) << QVX_GW_EXAMPLE << ":" << n << ": unknown key " << k;
  }
  gw::ConfigResult r = gw::loadConfig(QVX_GW_EXAMPLE);
  for (const gw::ConfigError& e : r.errors) ADD_FAILURE() << e.text();
}

TEST(GatewayConfig, SecretFilesAreReadBesideTheConfiguration) {
  char dirTemplate[] = "/tmp/qvx-gw-config-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  std::ofstream(dir + "/token") << "abc123\n";
  std::ofstream(dir + "/g.toml") << "[http]\ntoken_file = \"token\"\n";
  gw::ConfigResult r = gw::loadConfig(dir + "/g.toml");
  ASSERT_TRUE(r.ok()) << r.errors[0].text();
  EXPECT_EQ(r.config.http.token, "abc123");
  gw::ConfigResult missing = gw::loadConfig(dir + "/none.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.errors[0].text(),
            dir + "/none.toml: cannot read the file: No such file or directory");
  std::remove((dir + "/token").c_str());
  std::remove((dir + "/g.toml").c_str());
  rmdir(dir.c_str());
}

// The history file: beside the configuration (a relative path too), or in
// the state directory systemd gives.
TEST(GatewayConfig, HistoryPathIsBesideTheConfigurationOrInTheStateDirectory) {
  unsetenv("STATE_DIRECTORY");
  EXPECT_EQ(parseConfig("", "/etc/quorvex/g.toml").config.history.path, "/etc/quorvex/history.db");
  EXPECT_EQ(parseConfig("[history]\npath = \"data/h.db\"\n", "/etc/quorvex/g.toml")
                .config.history.path,
            "/etc/quorvex/data/h.db");
  EXPECT_EQ(parseConfig("[history]\npath = \"/srv/h.db\"\n", "/etc/quorvex/g.toml")
                .config.history.path,
            "/srv/h.db");
  setenv("STATE_DIRECTORY", "/var/lib/quorvex:/var/lib/other", 1);
  EXPECT_EQ(parseConfig("", "/etc/quorvex/g.toml").config.history.path, "/var/lib/quorvex/history.db");
  EXPECT_EQ(parseConfig("[history]\npath = \"/srv/h.db\"\n", "/etc/quorvex/g.toml")
                .config.history.path,
            "/srv/h.db");
  unsetenv("STATE_DIRECTORY");
}

}  // namespace
