// The device servers of the settings: certificate and key lists, starting and stopping the
// servers, standalone ports, and the restart after a configuration change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../../tests/support/files_ports.h"
#include "core/config/settings.h"
#include "core/devserver/devserver.h"
#include "core/sysinfo/records.h"
#include "kdevices/kd_dev.h"

namespace {

using PortFiles = std::map<uint64_t, std::string>;

// Starts, stops and restarts the device servers from real settings files and probes their TCP
// ports. The ListCase rows test the splitter of key and certificate lists on its own. The
// DeviceServers fixture writes a [device_server] section to a temporary halvani.ini, loads it, and
// lets a test start the servers directly or restart them from a task on the event loop. Settings,
// listeners and standalone ports are shared state that outlives a single call, so TearDown clears
// them.
struct ListCase {
  const char* text;
  bool ok;
  const char* dflt;
  PortFiles ports;
  const char* error;
};

TEST(DeviceServerLists, EntriesAreDefaultsPortFilesOrErrors) {
  // Entries are split at semicolons, and each is either a default path or port:path. A colon also
  // follows a Windows drive letter, so C:\keys\k.pem is one default path and 9101:D:\keys\p.pem is
  // a port with its path, while 9101:/a:/b has a part too many. A trailing semicolon adds no
  // entry, but a wholly empty list is an error.
  const std::vector<ListCase> cases = {
      {"/etc/k.pem", true, "/etc/k.pem", {}, ""},
      {"/etc/k.pem;9101:/etc/p.pem", true, "/etc/k.pem", {{9101, "/etc/p.pem"}}, ""},
      {"C:\\keys\\k.pem", true, "C:\\keys\\k.pem", {}, ""},
      {"9101:D:\\keys\\p.pem", true, "", {{9101, "D:\\keys\\p.pem"}}, ""},
      {"9101:/a.pem;9102:/b.pem;", true, "", {{9101, "/a.pem"}, {9102, "/b.pem"}}, ""},
      {"/a.pem;/b.pem", false, "", {}, "more than one default key found"},
      {"C:\\a.pem;/b.pem", false, "", {}, "more than one default key found"},
      {"x1:/a.pem", false, "", {}, "key port parse failed: port = 'x1'"},
      {"0:/a.pem", false, "", {}, "key port parse failed: port = '0'"},
      {"70000:/a.pem", false, "", {}, "key port parse failed: port = '70000'"},
      {"9101:", false, "", {}, "key port path empty"},
      {"9101:D:", false, "", {}, "key port path empty"},
      {"9101:/a:/b", false, "", {}, "too many key parts found"},
      {"1:2:3:4", false, "", {}, "too many key parts found"},
      {"", false, "", {}, "key parse failed"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.text);
    PortFiles ports;
    std::string dflt;
    char err[256] = "";
    // The word "key" passed here appears in the error texts; the certificate list has the same
    // messages with "cert", as TlsConfigurationErrors expects.
    ASSERT_EQ(h_deviceserver_split_key_or_cert(c.text, &ports, &dflt, "key", err, sizeof err),
              c.ok);
    // For a refused list only the message is compared; the default path and the ports are not
    // checked then.
    if (c.ok) {
      EXPECT_EQ(dflt, c.dflt);
      EXPECT_EQ(ports, c.ports);
    } else {
      EXPECT_EQ(std::string(err), std::string("Failed to start TLS Device Server: ") + c.error);
    }
  }
}

class DeviceServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop has to exist before KD_init, which receives it.
    el_ = K_event_loop_create_virtual(1);
    KD_init(el_, "Halvani test");
  }
  void TearDown() override {
    // Servers are stopped and the library is shut down while the loop still exists. The loop then
    // runs once more so that the listeners can finish closing before it is destroyed.
    KD_ipserver_stop_all();
    // A port left in this list would still count as standalone in a later test that happens to
    // draw the same number.
    h_deviceserver_clear_standalone_ports();
    KD_deinit();
    // The listeners go on the loop.
    K_event_loop_finish(el_);
    K_event_loop_run(el_);
    K_event_loop_destroy(el_);
    h_settings_destroy();
  }

  void configure(const std::string& device_server) {
    // Dropping the old settings first lets a test call this again with a new section. Servers that
    // already run are not touched; that takes a restart.
    h_settings_destroy();
    support::write_file(dir_.file("halvani.ini"), "[device_server]\n" + device_server);
    ASSERT_TRUE(h_settings_init(dir_.file("halvani.ini").c_str()));
  }

  // Starts the servers of the settings; the error text, "" on success.
  std::string start_all() {
    char err[256] = "";
    // The return type is std::string, so the text is copied before err goes out of scope.
    return h_deviceserver_start_all(err, sizeof err) ? "" : err;
  }

  // A configuration change restarts the servers on the loop, as the modifyconfig machine does.
  std::string restart_on_loop() {
    struct Run {
      // If the task never runs, this text comes back and the caller's comparison fails, instead of
      // an empty string that would look like success.
      std::string err = "not run";
    } run;
    // The lambda captures nothing so that it can serve as a plain callback; its result travels
    // through arg. That points at a local, so the task has to be done when the loop run below
    // returns.
    K_event_task_add(
        el_,
        [](K_event_loop_t*, int, K_io_t*, void* arg) {
          char err[256] = "";
          static_cast<Run*>(arg)->err = h_deviceserver_restart(err, sizeof err) ? "" : err;
        },
        &run);
    K_event_loop_run_until_idle(el_);
    return run.err;
  }

  support::TempDir dir_;
  K_event_loop_t* el_ = nullptr;
};

TEST_F(DeviceServers, PlainServersListenOnTheirPortsAndStandalonePortsAreKnown) {
  const int p1 = support::free_port();
  const int p2 = support::free_port();
  const int p3 = support::free_port();
  configure("ipserver = ingenico_rba:" + std::to_string(p1) + ";equinox_epe:" + std::to_string(p2) +
            "\nipserver_standalone = ingenico_rba:" + std::to_string(p3) + "\n");
  ASSERT_EQ(start_all(), "");
  EXPECT_TRUE(support::port_accepts(p1));
  EXPECT_TRUE(support::port_accepts(p2));
  EXPECT_TRUE(support::port_accepts(p3));
  // A standalone server listens like the others; what sets it apart is that its port is on the
  // standalone list.
  EXPECT_FALSE(h_is_standalone_port(p1));
  EXPECT_FALSE(h_is_standalone_port(p2));
  EXPECT_TRUE(h_is_standalone_port(p3));
}

TEST_F(DeviceServers, NothingConfiguredStartsNothing) {
  configure("");
  EXPECT_EQ(start_all(), "");
  char err[64] = "";
  // Starting the servers of a setting that has no value is a success, not an error.
  EXPECT_TRUE(h_deviceserver_start_int(H_SETTINGS_HALVANI_PORT, err, sizeof err));
  EXPECT_EQ(KD_ipserver_client_count(), 0u);
}

TEST_F(DeviceServers, BadEntriesFailAndEarlierServersStay) {
  const int p1 = support::free_port();
  // The good entry comes first in the list, so its server is already up when the bad entry is
  // reached.
  const std::string first = "ingenico_rba:" + std::to_string(p1) + ";";
  // In turn: no port, an unknown device type, port 0, a port that is not a number, and a part too
  // many. All share one message.
  for (const std::string& bad : {"ingenico_rba", "nosuchdevice:9001", "ingenico_rba:0",
                                 "ingenico_rba:x", "ingenico_rba:1:2"}) {
    SCOPED_TRACE(bad);
    // A failed start leaves the server of the good entry listening on p1. It has to be stopped,
    // and the loop drained, before the next row can bind the same port.
    KD_ipserver_stop_all();
    K_event_loop_run_until_idle(el_);
    configure("ipserver = " + first + bad + "\n");
    EXPECT_EQ(start_all(), "Failed to start Device Server: server config invalid");
    EXPECT_TRUE(support::port_accepts(p1));
  }
}

TEST_F(DeviceServers, APortInUseFailsWithTheLibrarysReason) {
  // Holds its port until the test ends, so the server's bind has to fail.
  support::Listener busy;
  configure("ipserver = ingenico_rba:" + std::to_string(busy.port()) + "\n");
  const std::string err = start_all();
  EXPECT_EQ(err.rfind("Failed to start IP Device Server: ", 0), 0u) << err;
  // The reason after the prefix comes from the library, so the test asks only that there is one.
  EXPECT_GT(err.size(), std::string("Failed to start IP Device Server: ").size());
}

TEST_F(DeviceServers, AnOpenedDeviceIsRecordedAndAHeartbeatKeepsIt) {
  // The fixture does not set up the records, so this test opens them before the device is reported
  // and reads the history before closing them.
  h_records_init();
  h_deviceserver_device_opened(nullptr, "192.168.1.9", 9000, KD_DEV_TYPE_INGENICO_RBA, "SN7");
  char* csv = h_sysinfo_ipdev_history();
  const std::string history = csv ? csv : "";
  free(csv);
  h_records_deinit();
  EXPECT_NE(history.find("192.168.1.9,9000,SN7,ingenico_rba,connect,"), std::string::npos)
      << history;
  // The answer 1 does not depend on the records, which are already closed here.
  EXPECT_EQ(h_deviceserver_device_heartbeat(9000, KD_DEV_TYPE_INGENICO_RBA, "SN7"), 1);
}

// The settings are appended to a common sslserver line, and error is the part of the message after
// the common prefix.
struct TlsCase {
  const char* settings;
  const char* error;
};

TEST_F(DeviceServers, TlsConfigurationErrors) {
  const std::string server =
      "sslserver = ingenico_rba:" + std::to_string(support::free_port()) + "\n";
  // Files such as /k need not exist, as each row is refused for its configuration before a file
  // could matter. Key and certificate lists are compared step by step: one port entry against none
  // is a count mismatch, 9101 against 9102 has equal counts but different ports, and the last row
  // has matching ports but a default for the key only.
  const std::vector<TlsCase> cases = {
      {"ssl_protocols = tlsv9\nssl_key = /k\nssl_cert = /c\n",
       "Unknown TLS protocols configured: 'tlsv9'"},
      {"ssl_cert = /c\n", "key or cert not configured"},
      {"ssl_key = /k\n", "key or cert not configured"},
      {"ssl_key = /k;/k2\nssl_cert = /c\n", "more than one default key found"},
      {"ssl_key = /k\nssl_cert = 9:/c:x\n", "too many cert parts found"},
      {"ssl_key = /k;9101:/pk\nssl_cert = /c\n", "key or cert port specific config count mismatch"},
      {"ssl_key = 9101:/pk\nssl_cert = 9102:/pc\n", "key and cert ports both not present"},
      {"ssl_key = /k;9101:/pk\nssl_cert = 9101:/pc\n",
       "default key and port must be configured together"},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.settings);
    configure(server + c.settings);
    EXPECT_EQ(start_all(), std::string("Failed to start TLS Device Server: ") + c.error);
  }
}

TEST_F(DeviceServers, TlsPortWithoutItsOwnPairOrADefaultFails) {
  const int port = support::free_port();
  configure("sslserver = ingenico_rba:" + std::to_string(port) +
            "\nssl_key = 9101:/pk\nssl_cert = 9101:/pc\n");
  // The pair for 9101 is complete but belongs to another port, and without a default nothing is
  // left for this one, so the message names the server's port.
  EXPECT_EQ(start_all(), "Failed to start TLS Device Server: port " + std::to_string(port) +
                             " does not have a key configured and no default key");
}

TEST_F(DeviceServers, TlsServerWithMissingFilesFailsWithTheLibrarysReason) {
  const int port = support::free_port();
  // Neither file is ever written to the temporary directory, so the configuration is well formed
  // and the failure comes only when the server is started.
  configure("sslserver_standalone = ingenico_rba:" + std::to_string(port) + "\nssl_key = " +
            dir_.file("none.key") + "\nssl_cert = " + dir_.file("none.crt") + "\n");
  const std::string err = start_all();
  EXPECT_EQ(err.rfind("Failed to start TLS Device Server: ", 0), 0u) << err;
  EXPECT_FALSE(support::port_accepts(port));
  // The port counts as standalone before its server starts.
  EXPECT_TRUE(h_is_standalone_port(port));
}

TEST_F(DeviceServers, RestartStopsTheOldServersAndStartsTheNewSettings) {
  const int old_port = support::free_port();
  const int new_port = support::free_port();
  configure("ipserver_standalone = ingenico_rba:" + std::to_string(old_port) + "\n");
  ASSERT_EQ(start_all(), "");
  ASSERT_TRUE(support::port_accepts(old_port));

  configure("ipserver = ingenico_rba:" + std::to_string(new_port) + "\n");
  ASSERT_EQ(restart_on_loop(), "");
  // The restart has to close the port of the former settings and also take it off the standalone
  // list, as the last check of this group shows.
  EXPECT_FALSE(support::port_accepts(old_port));
  EXPECT_TRUE(support::port_accepts(new_port));
  EXPECT_FALSE(h_is_standalone_port(old_port));

  configure("ipserver = ingenico_rba\n");
  EXPECT_EQ(restart_on_loop(), "Failed to start Device Server: server config invalid");
  // The old servers are already gone when the bad entry is found, so a failed restart leaves the
  // former port closed and does not fall back to the earlier settings.
  EXPECT_FALSE(support::port_accepts(new_port));
}

TEST_F(DeviceServers, RestartWithTheSameServerSettingsKeepsThemAndTheirStandalonePorts) {
  const int port = support::free_port();
  const std::string servers = "ipserver_standalone = ingenico_rba:" + std::to_string(port) + "\n";
  configure(servers);
  ASSERT_EQ(start_all(), "");
  // Another section changes; the device servers' own do not.
  h_settings_destroy();
  // The file as a whole changes, but the device server lines are the same text as before.
  support::write_file(dir_.file("halvani.ini"),
                      "[logging]\nlevel = debug\n[device_server]\n" + servers);
  ASSERT_TRUE(h_settings_init(dir_.file("halvani.ini").c_str()));
  ASSERT_EQ(restart_on_loop(), "");
  EXPECT_TRUE(support::port_accepts(port));
  // Keeping the listener is not enough: a restart that kept it but emptied the standalone list
  // would pass the port probe and fail here.
  EXPECT_TRUE(h_is_standalone_port(port));

  // The same port as a plain server: the old listener goes before the new one binds.
  configure("ipserver = ingenico_rba:" + std::to_string(port) + "\n");
  ASSERT_EQ(restart_on_loop(), "");
  EXPECT_TRUE(support::port_accepts(port));
  // Moving the entry from ipserver_standalone to ipserver counts as a change even though the port
  // number is the same, so the standalone mark has to go.
  EXPECT_FALSE(h_is_standalone_port(port));
}

}  // namespace
