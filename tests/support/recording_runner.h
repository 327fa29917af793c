// A process runner that starts nothing: it records each argument vector and
// answers with a fixed result, or with what `answer` returns. For code whose
// programs (sudo, zkg, killall, suricata, yarac) a test cannot run.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "helpers/process.h"

namespace tutest {

class RecordingRunner final : public tu::ProcessRunner {
 public:
  using Answer = std::function<tu::Result<tu::ProcessResult>(const std::vector<std::string>&)>;

  explicit RecordingRunner(tu::ProcessResult result = {}) : result_(std::move(result)) {}
  explicit RecordingRunner(Answer answer) : answer_(std::move(answer)) {}

  tu::Result<tu::ProcessResult> Run(const std::vector<std::string>& argv,
                                    const tu::ProcessOptions& = {}) const override {
    {
      std::lock_guard lock(mu_);
      runs_.push_back(argv);
    }
    if (answer_) return answer_(argv);
    return result_;
  }

  std::vector<std::vector<std::string>> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  tu::ProcessResult result_;
  Answer answer_;
  mutable std::mutex mu_;
  mutable std::vector<std::vector<std::string>> runs_;
};

}  // namespace tutest
