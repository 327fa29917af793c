/*
 * Installs content on the local machine through PushContent, which hashes the source, copies it
 * beside the destination, renames it into place and compares the hash read back. The input, intel
 * and Suricata pushes only choose a destination and add context to its errors. PushPackage takes
 * another path: it runs zkg through the settings' process runner and records an unverified
 * delivery whatever happens. What it needs to know about the machine comes from LocalTools, which
 * SystemLocalTools fills with the real lookups.
 */
#include "pushContent/localhostSensor/localhost_sensor.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "helpers/files.h"
#include "helpers/log.h"

namespace pushContent {

namespace {

namespace fs = std::filesystem;

class LocalhostSensor final : public Sensor {
 public:
  LocalhostSensor(storage::SensorCFG cfg, const PushSettings& settings, LocalTools tools)
      : cfg_(std::move(cfg)), settings_(settings), tools_(std::move(tools)) {}

  tu::Status PushContent(const std::string& source, const std::string& destination) override {
    helpers::Info("Copying {} to {}", source, destination);
    // Hashed before the copy, so a source that changes while it is being copied shows up as a
    // mismatch in the check below.
    auto sent = helpers::Sha256Hex(source);
    if (!sent) return tu::Wrap("error while copying file", sent.error());
    // The temporary name lies in the destination's own folder, which lets the rename replace the
    // file in one step instead of copying across file systems.
    const fs::path tmp = destination + ".tmp";
    if (auto st = helpers::CopyFile(source, tmp); !st) {
      std::error_code ec;
      // The error code overload keeps a failing cleanup from throwing and hiding the copy error.
      fs::remove(tmp, ec);
      return tu::Wrap("error while copying file", st.error());
    }
    if (auto st = helpers::RenameFile(tmp, destination); !st) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return tu::Wrap("error renaming file", st.error());
    }
    // Calling an empty std::function throws, so this optional hook is tested first. `available`
    // and `is_root` are called without such a test and must be set.
    if (tools_.placed) tools_.placed(destination);
    auto held = helpers::Sha256Hex(destination);
    if (!held) return tu::Wrap("delivery check failed: reading back", held.error());
    // By now the new file is in place; a mismatch fails the push but does not bring the old
    // content back.
    auto checked = CheckDelivery(destination, *sent, *held);
    if (!checked) return std::unexpected(checked.error());
    last_delivery_ = std::move(*checked);
    return {};
  }

  tu::Status PushInput(const std::string& local_path) override {
    // The folder is joined with the base name alone: "/opt/in" and "/tmp/run/a.tsv" give
    // "/opt/in/a.tsv".
    auto st = PushContent(local_path, Join(cfg_.InputPath, local_path));
    if (!st) return tu::Wrap("copy Input failed", st.error());
    return {};
  }

  tu::Status PushIntel(const std::string& local_path) override {
    // IntelPath is used as the full path of the file, not as a folder.
    auto st = PushContent(local_path, cfg_.IntelPath);
    if (!st) return tu::Wrap("copy Intel failed", st.error());
    return {};
  }

  tu::Status PushSuricata(const std::string& local_path) override {
    const std::string name = fs::path(local_path).filename().string();
    tu::Status st;
    if (name == "suricata.rules") {
      st = PushContent(local_path, cfg_.SuricataPath);
    } else if (name == "suricata.yaml" || name == "reference.config" ||
               name == "threshold.config" || name == "classification.config") {
      st = PushContent(local_path, Join(cfg_.SuricataConfigPath, local_path));
    } else {
      st = tu::Failf(tu::ErrorKind::InvalidInput, "unknown Suricata file {}", name);
    }
    if (!st) return tu::Wrap("copy Suricata failed", st.error());
    return {};
  }

  tu::Status PushPackage(const std::string& local_path) override {
    if (!tools_.available("zkg")) {
      last_delivery_ =
          UnverifiedDelivery(local_path, "not verifiable: zkg not found, not installed");
      return {};
    }
    // zkg's outcome only reaches the log, so nothing here can prove it.
    last_delivery_ = UnverifiedDelivery(local_path, "not verifiable: installed in place by zkg");
    helpers::Info("Running ZKG locally");
    // Each argument is its own element, so spaces or quotes in local_path need no escaping.
    std::vector<std::string> argv;
    if (tools_.is_root()) {
      if (settings_.debug) helpers::Debug("detected root user - not using 'sudo'");
    } else {
      // Has to come before the insert below, as the first element is the program to run.
      argv.push_back("sudo");
    }
    argv.insert(argv.end(), {"zkg", "unbundle", "--force", local_path});
    auto result = settings_.Runner().Run(argv);
    if (!result) {
      helpers::LogError("unbundling package bundle:", result.error());
      return {};
    }
    if (!result->error_output.empty()) std::fputs(result->error_output.c_str(), stderr);
    // A run that started but failed is logged here; a run that could not be started was handled
    // above.
    if (result->exit_status != 0)
      helpers::LogError("unbundling package bundle:",
                        tu::Error(fmt::format("exit status {}", result->exit_status)));
    if (!result->output.empty()) helpers::Info("zkg unbundle results: {}\n", result->output);
    return {};
  }

  tu::Status PushYARA(const std::string&) override { return {}; }

 private:
  // The destination folder joined with the source's base name.
  static std::string Join(const std::string& dir, const std::string& source) {
    return (fs::path(dir) / fs::path(source).filename()).string();
  }

  storage::SensorCFG cfg_;
  PushSettings settings_;
  LocalTools tools_;
};

}  // namespace

LocalTools SystemLocalTools() {
  LocalTools tools;
  tools.available = [](std::string_view program) { return helpers::IsCmdAvailable(program); };
  tools.is_root = [] {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // A missing entry is reported as 0 with `found` null, so both are tested. On either the answer
    // is false and PushPackage uses sudo.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof(buf), &found) != 0 || found == nullptr)
      return false;
    // pw_name points into buf, so the comparison has to happen before this function returns.
    return std::string_view(found->pw_name) == "root";
  };
  return tools;
}

std::unique_ptr<Sensor> NewLocalhostSensor(storage::SensorCFG cfg, const PushSettings& settings,
                                           LocalTools tools) {
  return std::make_unique<LocalhostSensor>(std::move(cfg), settings, std::move(tools));
}

}  // namespace pushContent
