// halvani_device_load: deviceinfo requests per second through halvani-headless-scripted, each
// client connection on a scripted device of its own kept open between requests
// (persistdevice), beside passthrough sales (a password check and a sale at payserver-sim) on
// the same process and the same number of connections. Target: deviceinfo at least 0.5x the
// sale rate.
//
//   halvani_device_load [--connections N] [--seconds S] [--warmup S] [--client-threads T]

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "load_client.h"

using namespace load;

int main(int argc, char** argv) {
  LoadOptions o;
  o.connections = 8;
  if (!parse_load_options(argc, argv, &o)) return 1;
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = temp_dir("halvani_device_load");
  if (dir.empty()) return 1;

  std::string script;
  for (int i = 0; i < o.connections; ++i)
    script += "[device " + sim_serial(i) + "]\ncaps = EMV|MSR|CONFIRM\n";
  write_file(dir + "/devices.ini", script);
  // Inherited by the program started next.
  setenv("HALVANI_SCRIPTED_DEVICE", (dir + "/devices.ini").c_str(), 1);
  FlowStack stack;
  if (!start_flow_stack(dir, PAYSERVER_SIM_BIN, HALVANI_SCRIPTED_BIN, HALVANI_SOURCE_DIR, &stack))
    return 1;
  std::printf(
      "%d keep-alive TLS connections, each on a scripted device of its own; %d s "
      "measured after %d s warm-up, %d client threads; payserver-sim with 4 lanes\n\n",
      o.connections, o.seconds, o.warmup, o.client_threads);

  const std::string credentials = "username=bench\r\npassword=bench-pw\r\n";
  std::vector<std::string> infos;
  for (int i = 0; i < o.connections; ++i)
    infos.push_back(frame("D", "h_action=deviceinfo\r\nh_device=HID:" + sim_serial(i) +
                                   "\r\nh_devicetype=ingenico_rba\r\nh_flags=persistdevice\r\n" +
                                   credentials));
  const std::string sale = frame(
      "S", "h_action=passthrough\r\naction=sale\r\namount=5.00\r\naccount=1111\r\n" + credentials);
  // The device stays marked until the request's device step after the reply has run: a
  // request sent at once after the reply may find it still held, and asks again.
  const Figures info = measure_each(o, stack.port, Wire::kStx, infos, "verbiage=Device info",
                                    "h_errorcode=DEVICE_INUSE", stack.halvani);
  const Figures sales =
      measure(o, stack.port, Wire::kStx, sale, "h_errorcode=SUCCESS", stack.halvani);
  const int h_exit = stop(stack.halvani, SIGTERM);
  stop(stack.sim, SIGTERM);

  print("Halvani deviceinfo (persistdevice)", info);
  print("Halvani passthrough sale", sales);
  std::printf("\nhalvani-headless-scripted exited with %d after SIGTERM\n", h_exit);
  bool pass = info.ok && sales.ok;
  if (pass) {
    const double ratio = info.rps / sales.rps;
    std::printf("\ndeviceinfo per second                target   measured\n");
    std::printf("to passthrough sales                 >= 0.50x    %.2fx\n", ratio);
    pass = ratio >= 0.5;
  }
  std::printf("\n%s\n", pass ? "all targets met" : "TARGETS NOT MET");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return pass ? 0 : 2;
}
