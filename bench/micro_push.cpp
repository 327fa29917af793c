// Pushes one file to micro sensors over SSH/SFTP and prints the wall time:
//
//   micro_push <file> <user> <parallel> <address>...
//
// Each address is one sensor (port 22, key login with $HOME/.ssh); at most
// <parallel> pushes run at once, as deployment runs them. Host keys go to the
// known-hosts file under $TESSARINE_UPDATE_ROOT. Run by bench/micro_push.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "helpers/log.h"
#include "pushContent/microSensor/micro_sensor.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <file> <user> <parallel> <address>...\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const std::string user = argv[2];
  const int parallel = std::atoi(argv[3]);
  std::vector<std::string> addresses(argv + 4, argv + argc);
  const std::string remote = std::filesystem::path(file).parent_path() / "remote";

  std::counting_semaphore<1024> slots(parallel);
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < addresses.size(); ++i) {
    slots.acquire();
    tasks.emplace_back([&, i] {
      storage::SensorCFG cfg;
      cfg.Name = "bench-" + std::to_string(i);
      cfg.Type = "micro";
      cfg.IP = addresses[i];
      cfg.Username = user;
      cfg.Password = "ssh-key";
      cfg.IntelPath = remote + "/" + std::to_string(i) + ".rules";
      auto st = pushContent::NewMicroSensor(cfg, {})->PushIntel(file);
      if (!st) {
        helpers::LogError("push failed:", st.error());
        ++failures;
      }
      slots.release();
    });
  }
  for (auto& t : tasks) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sensors=%zu parallel=%d seconds=%.3f failures=%d\n", addresses.size(), parallel,
              seconds, failures.load());
  return failures == 0 ? 0 : 1;
}
