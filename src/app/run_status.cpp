/*
 * Keeps a lasting record of how each policy's runs and sensor pushes went. A RunStatus collects
 * records in memory while a run goes on: Begin opens one and the other calls add to it by policy
 * name. WriteRunStatus then merges them into the JSON status on disk, counting and hashing the
 * published files on the way. Both renderings, Prometheus metrics and readable text, are made from
 * that JSON alone, so its keys are a contract between MergePolicy and the renderers and have to
 * change on both sides together.
 */
#include "app/run_status.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/deploy.h"
#include "app/outputs.h"
#include "app/policy_pipeline.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "pushContent/sensor.h"

namespace app {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kStatusName = "status.json";
constexpr std::string_view kMetricsName = "tessarine_update.prom";
// Marks, among a policy's sensors, those of its Zarvex server (a key beside
// the sensor's content kinds).
constexpr const char* kManagedKey = "zarvex_managed";

int64_t Unix(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Iso(WallTime t) {
  // Cut to whole seconds first, since %S would otherwise print the clock's fraction as well.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

// ---- Published content ---------------------------------------------------------

struct ContentCounts {
  int64_t rules_enabled = 0;
  int64_t rules_disabled = 0;
  int64_t intel_rows = 0;
  int64_t input_files = 0;
  int64_t yara_rules = 0;
};

// Calls `line` for every line of the file (without its line feed); a missing
// or unreadable file has none.
template <class F>
void ForEachLine(const fs::path& path, F&& line) {
  // Binary mode together with the check for a carriage return gives the same text for both kinds
  // of line end. The view passed on points into a buffer that the next line overwrites, so a
  // callback must not keep it.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  while (std::getline(in, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    line(std::string_view(text));
  }
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A published rule set holds one rule per line, a disabled one behind "#":
// "[#]action proto ... (... sid:N; ...)". Other comment lines are not rules.
void CountRules(const fs::path& path, ContentCounts& c) {
  // Example: '# alert tcp any any -> any any (msg:"x"; sid:5;)' loses its "#", starts with a
  // letter and has "sid:" after " (", so it counts as disabled. A line such as "# Version 3" has
  // no " (" and is not counted.
  ForEachLine(path, [&](std::string_view line) {
    line = TrimLeft(line);
    bool enabled = true;
    if (!line.empty() && line.front() == '#') {
      enabled = false;
      line = TrimLeft(line.substr(1));
    }
    // The cast matters: isalpha is undefined for a negative char, which a byte above 127 may be.
    if (line.empty() || !std::isalpha(static_cast<unsigned char>(line.front()))) return;
    const size_t open = line.find(" (");
    if (open == std::string_view::npos || line.find("sid:", open) == std::string_view::npos) return;
    ++(enabled ? c.rules_enabled : c.rules_disabled);
  });
}

// Zeek's tab-separated files: every line that is neither empty nor a "#"
// header line is a row.
int64_t CountRows(const fs::path& path) {
  int64_t rows = 0;
  ForEachLine(path, [&](std::string_view line) {
    if (!line.empty() && line.front() != '#') ++rows;
  });
  return rows;
}

// YARA rule declarations: "[private] [global] rule <name>" at the start of a
// line.
int64_t CountYaraRules(const fs::path& path) {
  int64_t rules = 0;
  ForEachLine(path, [&](std::string_view line) {
    line = TrimLeft(line);
    // Repeats until a pass strips nothing, so that both orders work: "global private rule x" loses
    // "global " in the first pass and "private " in the second.
    for (bool more = true; more;) {
      more = false;
      for (std::string_view modifier : {"private ", "global "}) {
        if (!line.starts_with(modifier)) continue;
        line = TrimLeft(line.substr(modifier.size()));
        more = true;
      }
    }
    // The blank after the word keeps out longer words such as "rules_total"; the length test comes
    // first so that index 4 exists.
    if (line.starts_with("rule") && line.size() > 4 && (line[4] == ' ' || line[4] == '\t')) ++rules;
  });
  return rules;
}

ContentCounts CountContent(const std::string& policy) {
  const fs::path files = tu::GetPaths().PolicyFilesDir(policy);
  // A missing file leaves its count at 0, so a policy that publishes nothing of a kind still gets
  // the full set of numbers.
  ContentCounts c;
  CountRules(files / KindInfo(storage::OutputKind::SuricataRules).published, c);
  c.intel_rows = CountRows(files / KindInfo(storage::OutputKind::Intel).published);
  c.yara_rules = CountYaraRules(files / KindInfo(storage::OutputKind::YaraSource).published);
  if (auto listed = helpers::ListFiles(files / KindInfo(storage::OutputKind::InputFile).published))
    c.input_files = std::ranges::count_if(*listed, [](const std::string& n) {
      // The state file and temporary files can lie in the same folder but are not input files, so
      // they are kept out of the count.
      return n != kInputStateFile && !helpers::IsTempFileName(n);
    });
  return c;
}

// Kind label -> base name -> SHA-256 of what is published for the policy
// now (the files -f would push).
json PublishedDigests(const storage::PolicyCFG& policy) {
  // Stays empty when the published result cannot be had; MergePolicy then treats no kind as
  // published.
  json out = json::object();
  auto published = PublishedResult(policy);
  if (!published) return out;
  for (const storage::Output& o : published->Outputs) {
    if (!o.is_new) continue;  // marked new exactly when the file exists
    auto sum = helpers::Sha256Hex(o.path);
    // A file that cannot be hashed is left out rather than entered with an empty sum, which would
    // make each sensor look out of date.
    if (!sum) continue;
    out[std::string(KindInfo(o.kind).label)][fs::path(o.path).filename().string()] = *sum;
  }
  return out;
}

// Whether the policy pushes `kind` to `sensor` directly, so that the sensor
// is expected to hold its current version.
bool Expects(const storage::PolicyCFG& policy, const storage::SensorCFG& sensor,
             const OutputKindInfo& kind) {
  // sensor_switch is a pointer to member, tested first because applying a null one is undefined.
  return kind.sensor_switch != nullptr && kind.force_pushed &&
         policy.PushContent.*kind.push_switch && sensor.*kind.sensor_switch && !sensor.Zarvex &&
         pushContent::IsKnownSensorType(sensor.Type);
}

// ---- Merging one run into the status -------------------------------------------

json& Object(json& parent, const std::string& key) {
  // Indexing creates a missing key as null, which then becomes an object. A value of another type
  // is replaced and its content lost. The parent has to be an object or null, otherwise nlohmann
  // throws.
  json& j = parent[key];
  if (!j.is_object()) j = json::object();
  return j;
}

void MergePush(json& entry, const PushRecord& push) {
  entry["last_attempt"] = Iso(push.time);
  entry["last_attempt_unix"] = Unix(push.time);
  entry["last_result"] = push.summary;
  // Set even when nothing has failed, so that the failure counter is exported from the first
  // attempt on.
  if (!entry.contains("failures_total")) entry["failures_total"] = 0;
  json& files = Object(entry, "files");
  // Files are recorded whatever the outcome, so a failed push can still note those it lists. Names
  // this push did not carry keep their older record.
  for (const auto& [name, d] : push.files) {
    files[name] = {{"sha256", d.sha256},
                   {"delivered", Iso(push.time)},
                   {"delivered_unix", Unix(push.time)},
                   {"verified", d.verified},
                   {"check", d.check}};
  }
  // A success leaves an earlier last_error in place, and a skipped push changes neither the
  // success nor the error fields.
  switch (push.outcome) {
    case PushRecord::Outcome::Pushed:
      entry["last_success"] = Iso(push.time);
      entry["last_success_unix"] = Unix(push.time);
      break;
    case PushRecord::Outcome::Failed:
      entry["last_error"] = push.summary;
      entry["last_error_time"] = Iso(push.time);
      // get throws if the stored count is not a number; MergeRunStatus catches that and merges
      // again into an empty entry.
      entry["failures_total"] = entry["failures_total"].get<int64_t>() + 1;
      break;
    case PushRecord::Outcome::Skipped:
      break;
  }
}

void MergePolicy(json& p, const PolicyRunRecord& rec, const std::string& mode) {
  const storage::PolicyCFG& policy = rec.policy;
  std::vector<std::string> failed;
  for (const PushRecord& push : rec.pushes)
    if (push.outcome == PushRecord::Outcome::Failed)
      failed.push_back(fmt::format("{} {}", push.sensor, push.kind));
  // Pipeline, deployment and push failures end up in one text, and whether it is empty decides the
  // result. Example: a pipeline error "no source" and two failed pushes give "no source; 2
  // push(es) failed: s1 intel, s2 intel" and the result "failed".
  std::vector<std::string> errors;
  if (!rec.error.empty()) errors.push_back(rec.error);
  errors.insert(errors.end(), rec.deploy_errors.begin(), rec.deploy_errors.end());
  if (!failed.empty())
    errors.push_back(fmt::format("{} push(es) failed: {}", failed.size(), fmt::join(failed, ", ")));
  const std::string error = fmt::format("{}", fmt::join(errors, "; "));
  p["last_run"] = {{"start", Iso(rec.start)},
                   {"start_unix", Unix(rec.start)},
                   {"duration_seconds", rec.duration.count()},
                   {"mode", mode},
                   {"result", error.empty() ? "success" : "failed"},
                   {"error", error}};

  const ContentCounts c = CountContent(policy.Name);
  p["content"] = {{"rules_enabled", c.rules_enabled},
                  {"rules_disabled", c.rules_disabled},
                  {"intel_rows", c.intel_rows},
                  {"input_files", c.input_files},
                  {"yara_rules", c.yara_rules}};

  json integrations = json::object();
  for (const storage::IntegrationDetails& i : policy.Integrations) {
    // A LastRun still at its default means that the integration has not run. A disabled one that
    // did run stays listed with its last state; a disabled one that did not is left out.
    const bool ran = i.State.LastRun != storage::Time{};
    if (!i.Enabled && !ran) continue;
    json e = {{"enabled", i.Enabled}, {"successful", i.State.Successful}};
    if (ran) {
      e["last_run"] = Iso(i.State.LastRun);
      e["last_run_unix"] = Unix(i.State.LastRun);
    }
    if (!i.State.Details.empty()) e["details"] = i.State.Details;
    integrations[i.Name] = std::move(e);
  }
  p["integrations"] = std::move(integrations);

  // Sensors still listed keep their history, and so do the Zarvex server's
  // managed sensors (marked so); others go.
  json old = p.contains("sensors") && p["sensors"].is_object() ? p["sensors"] : json::object();
  json sensors = json::object();
  for (const auto& [name, entry] : old.items())
    if (entry.is_object() && entry.value(kManagedKey, false)) sensors[name] = entry;
  for (const storage::SensorCFG& s : policy.Sensors)
    sensors[s.Name] =
        old.contains(s.Name) && old[s.Name].is_object() ? old[s.Name] : json::object();
  for (const PushRecord& push : rec.pushes) {
    // Comes before the membership test below, since it also creates the entry of a managed sensor
    // seen for the first time.
    if (push.managed) Object(sensors, push.sensor)[kManagedKey] = true;
    // A push to a sensor that is neither listed nor managed gets no history, though its failure
    // has already gone into the run's error above.
    if (!sensors.contains(push.sensor)) continue;
    MergePush(Object(sensors[push.sensor], push.kind), push);
  }

  // The comparison follows the merging of this run's pushes, because it needs the digests they
  // have just recorded.
  const json published = PublishedDigests(policy);
  for (const storage::SensorCFG& s : policy.Sensors) {
    for (const OutputKindInfo& k : OutputKinds()) {
      const std::string label(k.label);
      json& kinds = sensors[s.Name];
      if (!Expects(policy, s, k) || !published.contains(label)) {
        // Without the erase, an old false would keep reporting the sensor as behind for content it
        // is no longer expected to hold.
        if (kinds.contains(label)) kinds[label].erase("current");
        continue;
      }
      // Creates the entry if the kind was not pushed before. It then has no files, so current
      // comes out false and the sensor shows as behind.
      json& entry = Object(kinds, label);
      const json files = entry.value("files", json::object());
      // All published files have to match. With a.dat and b.dat published and only a.dat delivered
      // in its present version, the result is false. Extra names in the sensor's record do not
      // matter.
      bool current = true;
      for (const auto& [name, sum] : published[label].items()) {
        if (!files.contains(name) || files[name].value("sha256", "") != sum.get<std::string>())
          current = false;
      }
      entry["current"] = current;
    }
  }
  p["sensors"] = std::move(sensors);
  p["published"] = published;
}

// ---- Prometheus text format ----------------------------------------------------

std::string EscapeLabel(std::string_view v) {
  std::string out;
  // Backslash, quote and line feed are the characters that the Prometheus text format escapes in
  // label values; a raw quote or line feed would end the value or the sample early.
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// One metric family: its HELP and TYPE lines, then its samples.
class Family {
 public:
  Family(std::string name, std::string help, std::string type)
      : name_(std::move(name)), help_(std::move(help)), type_(std::move(type)) {}

  void Add(std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
           double value) {
    std::string l;
    for (const auto& [k, v] : labels)
      l += fmt::format("{}{}=\"{}\"", l.empty() ? "" : ",", k, EscapeLabel(v));
    // The doubled braces print as one literal pair around the labels: policy "p1" and state
    // "enabled" give {policy="p1",state="enabled"} after the name, followed by the value.
    samples_ += fmt::format("{}{{{}}} {}\n", name_, l, value);
  }

  void Write(std::string& out) const {
    // A family without samples is left out entirely, header lines included.
    if (samples_.empty()) return;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, help_, name_, type_);
    out += samples_;
  }

 private:
  std::string name_, help_, type_, samples_;
};

double Number(const json& j, const char* key) {
  // Unlike value(), which throws on a type mismatch, this reads a missing or non-numeric entry as
  // 0.
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

tu::Result<json> ParseStatus(std::string_view text) {
  // With exceptions off, a parse failure comes back as a discarded value. Empty text ends the same
  // way, which is what a first run without a previous file passes in.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return tu::Fail("not a status document", tu::ErrorKind::InvalidInput);
  // From here on "policies" is sure to be an object, so callers can index and iterate it without a
  // check of their own.
  if (!doc.contains("policies") || !doc["policies"].is_object()) doc["policies"] = json::object();
  return doc;
}

}  // namespace

// ---- RunStatus -------------------------------------------------------------------

PolicyRunRecord* RunStatus::Find(const std::string& policy) {
  // Searched from the back, so that a policy begun twice in one run adds to its newest record.
  // Without a Begin the result is null and the calls below drop what they were given.
  for (auto it = policies_.rbegin(); it != policies_.rend(); ++it)
    if (it->policy.Name == policy) return &*it;
  return nullptr;
}

void RunStatus::Begin(const storage::PolicyCFG& policy, WallTime start) {
  PolicyRunRecord rec;
  rec.policy = policy;
  rec.start = start;
  policies_.push_back(std::move(rec));
}

void RunStatus::Processed(const storage::PolicyCFG& policy, const tu::Status& pipeline) {
  PolicyRunRecord* rec = Find(policy.Name);
  if (rec == nullptr) return;
  // Replaces the copy taken at Begin, so that MergePolicy sees the integration states as they
  // stand after the pipeline.
  rec->policy = policy;
  if (!pipeline) rec->error = pipeline.error().What();
}

void RunStatus::Failed(const std::string& policy, std::string error) {
  // Kept beside the pipeline's error instead of replacing it; MergePolicy joins them all.
  if (PolicyRunRecord* rec = Find(policy)) rec->deploy_errors.push_back(std::move(error));
}

void RunStatus::Pushes(const std::string& policy, std::vector<PushRecord> pushes) {
  PolicyRunRecord* rec = Find(policy);
  if (rec == nullptr) return;
  std::ranges::move(pushes, std::back_inserter(rec->pushes));
}

void RunStatus::End(const std::string& policy, WallTime end) {
  PolicyRunRecord* rec = Find(policy);
  if (rec != nullptr) rec->duration = end - rec->start;
}

// ---- Files -----------------------------------------------------------------------

fs::path StatusFile(const fs::path& dir) {
  return dir / kStatusName;
}

fs::path MetricsFile(const fs::path& dir) {
  return dir / kMetricsName;
}

std::string MergeRunStatus(std::string_view previous, const RunStatus& run, WallTime now) {
  json doc = json::object();
  // Text that is empty or does not parse is no error here: the status starts afresh with the
  // policies of this run.
  if (auto parsed = ParseStatus(previous)) doc = std::move(*parsed);
  doc["format"] = 1;
  doc["updated"] = Iso(now);
  doc["updated_unix"] = Unix(now);
  json& policies = Object(doc, "policies");
  // Only the policies of this run are touched, so a run limited to some names leaves the entries
  // of the others as they were.
  for (const PolicyRunRecord& rec : run.Policies()) {
    json& entry = Object(policies, rec.policy.Name);
    try {
      MergePolicy(entry, rec, run.Mode());
    } catch (const json::exception&) {
      // A previous entry with values of unexpected types (changed by hand):
      // this run starts the policy's history afresh.
      entry = json::object();
      // The reference is still valid, since the assignment replaced the value in place. An
      // exception from this second attempt is not caught here.
      MergePolicy(entry, rec, run.Mode());
    }
  }
  // Texts from outside (error messages, names) may hold bytes that are not
  // UTF-8: they are replaced rather than failing the whole status.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

tu::Result<std::string> Metrics(std::string_view status) {
  auto doc = ParseStatus(status);
  if (!doc) return std::unexpected(doc.error());
  // Each metric collects its samples in a Family of its own, because the text format wants all
  // lines of one metric together while the loops below go policy by policy.
  Family start("tessarine_update_last_run_start_timestamp_seconds",
               "Start of the policy's last run, in seconds since the epoch.", "gauge");
  Family duration("tessarine_update_last_run_duration_seconds",
                  "Duration of the policy's last run.", "gauge");
  Family success("tessarine_update_last_run_success",
                 "1 when the policy's last run and all its pushes succeeded, else 0.", "gauge");
  Family rules("tessarine_update_suricata_rules",
               "Rules in the published suricata.rules, by state.", "gauge");
  Family intel("tessarine_update_intel_indicators", "Rows of the published intel.dat.", "gauge");
  Family inputs("tessarine_update_input_files", "Published Zeek input files.", "gauge");
  Family yara("tessarine_update_yara_rules", "Rules in the published YARA file.", "gauge");
  Family integ_run("tessarine_update_integration_last_run_timestamp_seconds",
                   "End of the integration's last recorded run, in seconds since the epoch.",
                   "gauge");
  Family integ_ok("tessarine_update_integration_last_run_success",
                  "1 when the integration's last recorded run succeeded, else 0.", "gauge");
  Family push_ok("tessarine_update_last_push_success_timestamp_seconds",
                 "Last successful push of the content kind to the sensor, in seconds since "
                 "the epoch.",
                 "gauge");
  Family push_failures("tessarine_update_push_failures_total",
                       "Failed pushes of the content kind to the sensor.", "counter");
  Family verified("tessarine_update_last_push_verified",
                  "1 when every file of the last delivery was read back from the sensor and "
                  "matched, else 0.",
                  "gauge");
  Family current("tessarine_update_sensor_content_current",
                 "1 when the sensor holds the policy's current version of the content kind, "
                 "else 0.",
                 "gauge");

  for (const auto& [name, p] : (*doc)["policies"].items()) {
    if (!p.is_object()) continue;
    if (const json& run = p.value("last_run", json::object()); run.is_object() && !run.empty()) {
      start.Add({{"policy", name}}, Number(run, "start_unix"));
      duration.Add({{"policy", name}}, Number(run, "duration_seconds"));
      success.Add({{"policy", name}}, run.value("result", "") == "success" ? 1 : 0);
    }
    if (const json& c = p.value("content", json::object()); c.is_object() && !c.empty()) {
      rules.Add({{"policy", name}, {"state", "enabled"}}, Number(c, "rules_enabled"));
      rules.Add({{"policy", name}, {"state", "disabled"}}, Number(c, "rules_disabled"));
      intel.Add({{"policy", name}}, Number(c, "intel_rows"));
      inputs.Add({{"policy", name}}, Number(c, "input_files"));
      yara.Add({{"policy", name}}, Number(c, "yara_rules"));
    }
    // Held in a named variable because items() refers to its object, and the temporary that
    // value() returns could be gone before the loop runs.
    const json integrations = p.value("integrations", json::object());
    for (const auto& [iname, i] : integrations.items()) {
      if (!i.is_object()) continue;
      // Without a recorded run there is no sample; a 0 would read as a run in 1970.
      if (i.contains("last_run_unix"))
        integ_run.Add({{"policy", name}, {"integration", iname}}, Number(i, "last_run_unix"));
      integ_ok.Add({{"policy", name}, {"integration", iname}},
                   i.value("successful", false) ? 1 : 0);
    }
    const json sensors = p.value("sensors", json::object());
    for (const auto& [sensor, kinds] : sensors.items()) {
      if (!kinds.is_object()) continue;
      for (const auto& [kind, e] : kinds.items()) {
        // Skips the managed mark, which is a boolean sitting beside the content kinds.
        if (!e.is_object()) continue;
        const std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {
            {"policy", name}, {"sensor", sensor}, {"kind", kind}};
        if (e.contains("last_success_unix")) push_ok.Add(labels, Number(e, "last_success_unix"));
        if (e.contains("failures_total")) push_failures.Add(labels, Number(e, "failures_total"));
        // One unverified file makes the whole kind 0. With no files on record there is no sample
        // at all, which keeps "nothing delivered" apart from "delivered but not verified".
        if (const json files = e.value("files", json::object()); !files.empty()) {
          bool all = true;
          for (const auto& f : files) all = all && f.is_object() && f.value("verified", false);
          verified.Add(labels, all ? 1 : 0);
        }
        // MergePolicy sets the key only where the sensor is expected to hold a published kind, so
        // other combinations give no sample.
        if (e.contains("current")) current.Add(labels, e.value("current", false) ? 1 : 0);
      }
    }
  }
  std::string out;
  // This list fixes the order in the output. A new Family has to be added here too, or its samples
  // are not written.
  for (const Family* f : {&start, &duration, &success, &rules, &intel, &inputs, &yara, &integ_run,
                          &integ_ok, &push_ok, &push_failures, &verified, &current})
    f->Write(out);
  return out;
}

tu::Result<std::string> Text(std::string_view status) {
  auto doc = ParseStatus(status);
  if (!doc) return std::unexpected(doc.error());
  std::string out = fmt::format("Run status of {}\n", doc->value("updated", "(never)"));
  // Filled along the way and printed as the closing section, after the details of the policies.
  std::vector<std::string> stale;
  for (const auto& [name, p] : (*doc)["policies"].items()) {
    if (!p.is_object()) continue;
    out += fmt::format("\nPolicy {}\n", name);
    if (const json run = p.value("last_run", json::object()); !run.empty()) {
      out += fmt::format("  last run: {} ({}), {:.2f} s, {}\n", run.value("start", ""),
                         run.value("mode", ""), Number(run, "duration_seconds"),
                         run.value("result", ""));
      if (const std::string e = run.value("error", ""); !e.empty())
        out += fmt::format("  error: {}\n", e);
    }
    if (const json c = p.value("content", json::object()); !c.empty()) {
      out += fmt::format(
          "  content: {} rules enabled, {} disabled; {} intel rows; {} input files; {} YARA "
          "rules\n",
          Number(c, "rules_enabled"), Number(c, "rules_disabled"), Number(c, "intel_rows"),
          Number(c, "input_files"), Number(c, "yara_rules"));
    }
    const json integrations = p.value("integrations", json::object());
    for (const auto& [iname, i] : integrations.items()) {
      out +=
          fmt::format("  integration {}: last run {}, {}{}\n", iname, i.value("last_run", "never"),
                      i.value("successful", false) ? "successful" : "not successful",
                      i.contains("details") ? " (" + i.value("details", "") + ")" : "");
    }
    const json sensors = p.value("sensors", json::object());
    for (const auto& [sensor, kinds] : sensors.items()) {
      if (!kinds.is_object()) continue;
      std::vector<std::string> behind;
      if (kinds.value(kManagedKey, false))
        out += fmt::format("  sensor {}: managed by the Zarvex server\n", sensor);
      for (const auto& [kind, e] : kinds.items()) {
        if (!e.is_object()) continue;
        out += fmt::format("  sensor {}, {}: {}", sensor, kind,
                           e.value("last_result", "not pushed yet"));
        out += fmt::format("; last success {}", e.value("last_success", "never"));
        // The count covers the whole recorded history, so failures from before the last success
        // still show.
        if (const int64_t n = e.value("failures_total", int64_t{0}); n > 0)
          out += fmt::format("; {} failed push(es), last {}", n, e.value("last_error_time", ""));
        out += "\n";
        const json files = e.value("files", json::object());
        for (const auto& [file, f] : files.items()) {
          out += fmt::format("    {}: sha256 {} delivered {}, {}\n", file, f.value("sha256", ""),
                             f.value("delivered", ""), f.value("check", ""));
        }
        // Only a stored false counts as behind. A missing key means that the sensor is not
        // expected to hold the kind or that nothing of it is published.
        if (e.contains("current") && !e.value("current", false)) behind.push_back(kind);
      }
      if (!behind.empty())
        stale.push_back(fmt::format("  {} / {}: {}", name, sensor, fmt::join(behind, ", ")));
    }
  }
  if (stale.empty()) {
    out += "\nEvery sensor holds its policy's current version.\n";
  } else {
    out += "\nSensors that do not hold their policy's current version:\n";
    for (const std::string& line : stale) out += line + "\n";
  }
  return out;
}

// A value of an unexpected type in a status file that was changed by hand.
template <class F>
tu::Result<std::string> Guarded(F&& render, std::string_view status) {
  // value() in the renderers throws when a key holds another type than its default, for example a
  // number under "result". That becomes an ordinary error here, so callers need no handler of
  // their own.
  try {
    return render(status);
  } catch (const json::exception& e) {
    return tu::Failf(tu::ErrorKind::InvalidInput, "not a status document: {}", e.what());
  }
}

}  // namespace

tu::Result<std::string> RenderMetrics(std::string_view status) {
  return Guarded(Metrics, status);
}

tu::Result<std::string> RenderStatusText(std::string_view status) {
  return Guarded(Text, status);
}

tu::Status WriteRunStatus(const fs::path& dir, const RunStatus& run, WallTime now) {
  std::string previous;
  {
    // A missing file leaves previous empty, which MergeRunStatus takes as a fresh start. The inner
    // block closes the file before it is replaced.
    std::ifstream in(StatusFile(dir), std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    previous = buf.str();
  }
  const std::string status = MergeRunStatus(previous, run, now);
  // Rendered before either file is written, so that a failure here leaves both as they were.
  auto metrics = RenderMetrics(status);
  if (!metrics) return tu::Wrap("writing run status", metrics.error());
  // The status goes first because the metrics derive from it: if the second write fails, a later
  // run renders them again from the merged history.
  TU_TRY_WRAP(fmt::format("writing run status {}", StatusFile(dir).string()),
              helpers::WriteFileAtomic(StatusFile(dir), status));
  TU_TRY_WRAP(fmt::format("writing run status {}", MetricsFile(dir).string()),
              helpers::WriteFileAtomic(MetricsFile(dir), *metrics));
  return {};
}

void WriteRunStatusOrWarn(const RunStatus& run) {
  // The failure ends in a warning and nothing is returned, so trouble with the status files does
  // not reach the caller.
  if (auto st = WriteRunStatus(tu::GetPaths().VarDir(), run, std::chrono::system_clock::now()); !st)
    helpers::Warning("run status not written (the run's result stands): {}", st.error().What());
}

}  // namespace app
