/*
 * Starts a vulnerability export, waits for it to finish, downloads its chunks and passes the
 * findings, merged by host, to the CVE file writer. Export holds the HTTP steps, which must run in
 * the order Initiate, WaitFinished, Chunks: the first yields the export ID, the second the
 * finished status answer from which the third takes its chunk numbers. Each chunk body goes
 * through ParseChunk, whose ChunkReader turns parser events into rows that a callback adds to one
 * VulnMerger. ProcessIntegration drives these steps and calls the writer only after the last chunk
 * has been read.
 */
#include "integrations/tenableio/tenableio.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/files.h"
#include "helpers/log.h"
#include "integrations/paged_download.h"
#include "storage/config_records.h"

namespace integrations::tenableio {

namespace {

using nlohmann::json;

// Request uses this name both to send the header and to list it as secret, so the two cannot drift
// apart.
constexpr std::string_view kKeyHeader = "X-ApiKeys";

// Empty parts are kept: "high,critical" gives two parts, "a,,b" gives three with an empty one in
// the middle, and an empty text gives one empty part, not an empty list.
std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.emplace_back(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// A text field of an object; null, missing or not a text gives "".
std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The first non-empty source wins: the caller's option, then the environment variable, then the
// built-in address. A variable that is set but empty counts as not set.
std::string BaseURL(const Options& options) {
  if (!options.base_url.empty()) return options.base_url;
  // getenv needs a NUL-terminated name, which a string_view does not promise, hence the temporary
  // string.
  const char* env = std::getenv(std::string(kBaseURLVariable).c_str());
  if (env != nullptr && *env != '\0') return env;
  return std::string(kBaseURL);
}

// One export run over one client. The client and the options are held by reference and must
// outlive this object; the key header's value is built once and sent with each request.
class Export {
 public:
  Export(helpers::HttpClient& client, const storage::TenableIOConfiguration& cfg,
         const Options& options)
      : client_(client),
        options_(options),
        keys_(fmt::format("accessKey={}; secretKey={}", cfg.AccessKey, cfg.SecretKey)) {}

  // `url` is a path that the client completes with its base URL. `json_body` is true for the start
  // and status requests and false for chunk downloads, which ask for an octet stream instead.
  helpers::HttpRequest Request(std::string method, std::string url, bool json_body) const {
    helpers::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    if (json_body)
      req.headers.push_back({"Content-Type", "application/json"});
    else
      req.headers.push_back({"Accept", "application/octet-stream"});
    req.headers.push_back({std::string(kKeyHeader), keys_});
    req.secret_headers.emplace_back(kKeyHeader);
    return req;
  }

  // Returns the export ID that the other two steps need. A 400 answer is passed on as the bare
  // body, since that text is the server's explanation; other answers from 300 up also carry the
  // status code. A body that is not JSON, or has no usable "export_uuid", gives one and the same
  // error.
  tu::Result<std::string> Initiate(std::string body) {
    helpers::Info("Initiated the TenableIO Vulnerability Management export request");
    helpers::HttpRequest req = Request("POST", "/vulns/export", true);
    req.body = std::move(body);
    auto resp = client_.Do(req);
    if (!resp) return tu::Wrap("initiating export for TenableIO", resp.error());
    if (resp->status == 400) return tu::Fail(resp->body);
    if (resp->status >= 300) return tu::Failf("status code: {}\n {}", resp->status, resp->body);
    try {
      const json doc = json::parse(resp->body);
      std::string id = doc.is_object() ? Text(doc, "export_uuid") : std::string();
      if (id.empty()) return tu::Fail("export ID not generated for TenableIO");
      return id;
    } catch (const json::exception&) {
      return tu::Fail("export ID not generated for TenableIO");
    }
  }

  // One status request. The answer is returned as a whole object, because WaitFinished reads only
  // its "status" while Chunks later needs the chunk list and counts from the same document.
  tu::Result<json> Status(const std::string& id) {
    auto resp = client_.Do(Request("GET", fmt::format("/vulns/export/{}/status", id), true));
    if (!resp) return std::unexpected(resp.error());
    if (resp->status >= 300) return tu::Failf("status code: {}\n {}", resp->status, resp->body);
    try {
      json doc = json::parse(resp->body);
      if (!doc.is_object()) return tu::Fail("export status is nil");
      return doc;
    } catch (const json::exception& e) {
      return tu::Failf("decoding export status: {}", e.what());
    }
  }

  // Polls until FINISHED; returns the finished status answer.
  tu::Result<json> WaitFinished(const std::string& id) {
    // The loop leaves only by a return: a failed request, ERROR, CANCELLED, FINISHED or the poll
    // limit. A state not named here, or a missing one, is treated as still running and polled
    // again.
    for (int poll = 1;; ++poll) {
      auto status = Status(id);
      if (!status) return tu::Wrap("getting export status for TenableIO", status.error());
      const std::string state = Text(*status, "status");
      if (state == "ERROR") return tu::Fail("processing the export request");
      if (state == "CANCELLED")
        return tu::Fail("the administrator has cancelled the export request");
      if (state == "QUEUED")
        helpers::Verbose(
            "Tenable Vulnerability Management has queued the export request until it completes "
            "other requests currently in process. Status: QUEUED");
      if (state == "PROCESSING")
        helpers::Verbose("TenableIO Vulnerability Management export status: PROCESSING");
      if (state == "FINISHED") {
        helpers::Info("TenableIO Vulnerability Management export status: {}", state);
        return std::move(*status);
      }
      // Checked after the answer is evaluated and before the sleep, so the last permitted poll can
      // still succeed and no wait follows it. With max_polls 360 there are 360 requests and 359
      // waits.
      if (poll >= options_.max_polls)
        return tu::Failf(
            "getting export status for TenableIO: export {} not finished after {} status requests",
            id, poll);
      std::this_thread::sleep_for(options_.poll_wait);
    }
  }

  // Downloads the available chunks in order and merges their rows into
  // `hosts`. A worker thread downloads the next chunk while this one is read,
  // so at most two chunk bodies are held at a time.
  tu::Status Chunks(const std::string& id, const json& status, VulnMerger& hosts) {
    // Gives `available` something to refer to when the list is missing or not an array; otherwise
    // it refers straight into `status`, without a copy.
    const json empty = json::array();
    const auto available_it = status.find("chunks_available");
    const json& available =
        available_it != status.end() && available_it->is_array() ? *available_it : empty;
    // A missing or non-integer count reads as 0.
    const auto number = [&](const char* key) -> int64_t {
      auto it = status.find(key);
      return it != status.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    // With total_chunks 3, empty_chunks_count 3 and no available chunk, the export is complete but
    // has no findings, which is a success.
    if (available.empty() && number("total_chunks") == number("empty_chunks_count")) {
      helpers::Info("All chunks are empty, nothing to fetch...");
      return {};
    }
    // The whole list is checked before the first download, so a bad chunk number fails the run
    // without fetching anything.
    std::vector<int64_t> numbers;
    numbers.reserve(available.size());
    for (const json& chunk : available) {
      if (!chunk.is_number_integer())
        return tu::Failf("chunk number is not an integer: {}", chunk.dump());
      numbers.push_back(chunk.get<int64_t>());
    }
    // Goes only to the progress display. The download ends by the length of `numbers`, so a
    // differing count here loses no chunk.
    const int64_t total = number("chunks_available_count");

    struct Body {
      int64_t number = 0;
      std::string text;
    };
    // Index of the next chunk to request, advanced only by the download callback. It and `numbers`
    // are declared before `bodies` because the callback refers to them and they must outlive it.
    std::size_t next = 0;
    PagedDownload<Body> bodies(
        {.description = "Fetching CVEs", .unit = "Chunks", .progress_fd = options_.progress_fd},
        [&](PageContext& ctx) -> tu::Result<std::optional<Body>> {
          // The index is still 0 only on the first call when there are chunks, so the total is set
          // before any progress is added.
          if (next == 0) ctx.SetTotal(total);
          if (next == numbers.size()) return std::nullopt;
          const int64_t n = numbers[next++];
          auto resp =
              client_.Do(Request("GET", fmt::format("/vulns/export/{}/chunks/{}", id, n), false));
          if (!resp)
            return tu::Failf("getting chunk for export UUID: {}, error: {}", id,
                             resp.error().What());
          if (resp->status >= 300)
            return tu::Failf("getting chunk {} for export UUID: {}, status code: {}", n, id,
                             resp->status);
          ctx.Add(1);
          return Body{n, std::move(resp->body)};
        });
    const std::function<void(const CVEdata&)> add = [&hosts](const CVEdata& row) {
      hosts.Add(row);
    };
    // Two levels to unpack: an empty optional means no more chunks, while a present one holds
    // either a body or the download's error.
    while (auto body = bodies.Next()) {
      if (!*body) return std::unexpected((*body).error());
      // The parser reads a view into the body's text, which stays alive until the next turn of the
      // loop. A parse error fails the whole export, even though rows before it are already in
      // `hosts`; the caller then returns without writing them.
      if (auto parsed = ParseChunk((*body)->text, add); !parsed) {
        helpers::LogError("", parsed.error());
        return tu::Failf("chunk {} of export {}: {}", (*body)->number, id, parsed.error().What());
      }
    }
    return {};
  }

 private:
  helpers::HttpClient& client_;
  const Options& options_;
  std::string keys_;
};

}  // namespace

tu::Result<std::string> GetVulnPostBodyForTenableIO(const storage::TenableIOConfiguration& cfg,
                                                    std::chrono::system_clock::time_point now) {
  if (cfg.SinceInDays < 0) return tu::Failf("invalid number of days: {}", cfg.SinceInDays);
  // For example, 30 days before Unix time 1700000000 is 1700000000 - 2592000 = 1697408000. With 0
  // days the filter starts at `now` itself.
  const auto since = now - std::chrono::days(cfg.SinceInDays);
  const int64_t since_unix =
      std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
  json body = {
      {"num_assets", kAssetsPerChunk},
      {"include_unlicensed", cfg.IncludeUnlicensed},
      {"filters",
       {{"cidr_range", cfg.CidrRange},
        {"plugin_type", cfg.PluginType},
        {"since", since_unix},
        {"severity", SplitComma(cfg.FilterSeverity)},
        {"state", SplitComma(cfg.State)}}},
  };
  // dump() throws when a configured text is not valid UTF-8; the catch turns that into an error
  // result.
  try {
    return body.dump();
  } catch (const json::exception& e) {
    return tu::Failf("generating Post body for TenableIO Initiate Export: {}", e.what());
  }
}

namespace {

// Reads an export chunk event by event, straight into one reused row: no
// document tree, and nothing of a finding but the fields of its row is kept.
// The result is that of reading the whole array as a document: an element
// that is not an object is skipped, a repeated key replaces the value before
// it, a field that is not a text is empty.
class ChunkReader : public nlohmann::json_sax<json> {
 public:
  // The source is set once because no event handler clears it; every other row field is reset for
  // each finding. `emit` is kept by reference and must outlive the reader.
  explicit ChunkReader(const std::function<void(const CVEdata&)>& emit) : emit_(emit) {
    row_.Source = "Tenable.IO";
  }

  bool TopIsArray() const { return top_array_; }
  const std::string& Error() const { return error_; }

  // Only a text can fill a field, so every other scalar is reported without its value. It must
  // still be reported, because Value also tracks position and counts array items.
  bool null() override { return Scalar(nullptr); }
  bool boolean(bool) override { return Scalar(nullptr); }
  bool number_integer(number_integer_t) override { return Scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(nullptr); }
  bool string(string_t& val) override { return Scalar(&val); }
  bool binary(binary_t&) override { return Scalar(nullptr); }

  // Value runs before the depth grows, so a container is judged at the level where it appears, and
  // its contents one level deeper.
  bool start_object(std::size_t) override {
    Value(Kind::Object, nullptr);
    ++depth_;
    return true;
  }
  // Depth 1 after the decrement means an element of the top array has just closed. The row is
  // passed on only here, when its keys have all been seen, as "asset" and "plugin" may come in
  // either order.
  bool end_object() override {
    --depth_;
    if (depth_ == 1 && in_finding_) {
      in_finding_ = false;
      if (has_cve_) {
        // A first operating system that is an empty text counts as set and stays empty; the dash
        // is only for none at all.
        if (!os_set_) row_.OSVersion.assign(1, '-');
        emit_(row_);
      }
    }
    return true;
  }
  bool start_array(std::size_t) override {
    Value(Kind::Array, nullptr);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  // Records which field the next value belongs to. Clearing the field already at its key makes the
  // last of repeated keys win, even when its value has the wrong type: "ipv4" given as a text and
  // then as null ends up empty.
  bool key(string_t& name) override {
    if (depth_ == 2 && in_finding_) {
      in_asset_ = in_plugin_ = in_os_ = in_cve_ = false;
      field_ = Field::None;
      if (name == "asset") {
        field_ = Field::Asset;
        row_.IP.clear();
        row_.Hostname.clear();
        row_.HostUID.clear();
        row_.MachineDomain.clear();
        row_.OSVersion.clear();
        os_set_ = false;
      } else if (name == "plugin") {
        field_ = Field::Plugin;
        has_cve_ = false;
        row_.CVE_List.clear();
      }
    } else if (depth_ == 3 && (in_asset_ || in_plugin_)) {
      // Clears the state of the previous key, so that an unknown key's value is not stored in the
      // field before it.
      in_os_ = in_cve_ = false;
      target_ = nullptr;
      field_ = Field::None;
      if (in_asset_) {
        if (name == "ipv4")
          target_ = &row_.IP;
        else if (name == "hostname")
          target_ = &row_.Hostname;
        else if (name == "uuid")
          target_ = &row_.HostUID;
        else if (name == "fqdn")
          target_ = &row_.MachineDomain;
        else if (name == "operating_system")
          field_ = Field::OS;
        if (target_ != nullptr) target_->clear();
        if (field_ == Field::OS) {
          row_.OSVersion.clear();
          os_set_ = false;
        }
      } else if (name == "cve") {
        field_ = Field::CVE;
        has_cve_ = false;
        row_.CVE_List.clear();
      }
    }
    return true;
  }

  // Returning false stops the parser. The other handlers return true, so a failed parse has its
  // message in error_.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

 private:
  enum class Kind { Scalar, Object, Array };
  enum class Field { None, Asset, Plugin, OS, CVE };

  bool Scalar(string_t* text) {
    Value(Kind::Scalar, text);
    return true;
  }

  // A value (a scalar or the start of an object or array) at the current
  // depth: the top, an element of the top array, or the value of the last key.
  void Value(Kind kind, string_t* text) {
    // Depth counts the containers open around the value. In [{"asset": {"operating_system":
    // ["Linux"]}}] the top array is met at 0, the finding at 1, the asset at 2, the inner array at
    // 3 and "Linux" at 4.
    switch (depth_) {
      case 0:
        top_array_ = kind == Kind::Array;
        break;
      case 1:
        in_finding_ = top_array_ && kind == Kind::Object;
        in_asset_ = in_plugin_ = in_os_ = in_cve_ = false;
        field_ = Field::None;
        if (in_finding_) {
          row_.IP.clear();
          row_.Hostname.clear();
          row_.HostUID.clear();
          row_.MachineDomain.clear();
          row_.OSVersion.clear();
          row_.CVE_List.clear();
          os_set_ = has_cve_ = false;
        }
        break;
      case 2:
        if (!in_finding_) break;
        // An "asset" or "plugin" that is not an object leaves its flag false, so nothing nested in
        // it is read as a field.
        in_asset_ = field_ == Field::Asset && kind == Kind::Object;
        in_plugin_ = field_ == Field::Plugin && kind == Kind::Object;
        break;
      case 3:
        if (in_asset_) {
          if (target_ != nullptr && text != nullptr) *target_ = *text;
          in_os_ = field_ == Field::OS && kind == Kind::Array;
          os_items_ = 0;
        } else if (in_plugin_ && field_ == Field::CVE) {
          // An empty list also counts, so such a finding still yields a row, with an empty CVE
          // list.
          in_cve_ = kind == Kind::Array;
          has_cve_ = in_cve_;
        }
        break;
      case 4:
        if (in_os_) {
          // Only the first operating system counts, and only when it is a text.
          if (os_items_++ == 0 && text != nullptr) {
            row_.OSVersion = *text;
            os_set_ = true;
          }
        } else if (in_cve_ && text != nullptr) {
          // ["CVE-1", 7, "CVE-2"] becomes "CVE-1,CVE-2", as items that are not texts are passed
          // over.
          if (!row_.CVE_List.empty()) row_.CVE_List += ',';
          row_.CVE_List += *text;
        }
        break;
      default:
        break;
    }
  }

  const std::function<void(const CVEdata&)>& emit_;
  // Reused for each finding, so target_ can point into it, and a callback that keeps a row must
  // copy it.
  CVEdata row_;
  std::string error_;
  int depth_ = 0;
  bool top_array_ = false;
  bool in_finding_ = false;  // inside an object element of the top array
  bool in_asset_ = false;    // inside its "asset" object
  bool in_plugin_ = false;   // inside its "plugin" object
  bool in_os_ = false;       // inside asset.operating_system (an array)
  bool in_cve_ = false;      // inside plugin.cve (an array)
  bool os_set_ = false;      // the first operating system was a text
  bool has_cve_ = false;     // plugin.cve is an array
  int os_items_ = 0;
  Field field_ = Field::None;      // the last key at depth 2 or 3
  std::string* target_ = nullptr;  // the text field of the last asset key
};

}  // namespace

// The array check comes after parsing, since the top value's type is known only then. No row can
// have been passed for another top value, because findings are recognised only inside a top array.
tu::Status ParseChunk(std::string_view body, const std::function<void(const CVEdata&)>& row) {
  ChunkReader reader(row);
  if (!json::sax_parse(body, &reader)) return tu::Fail(reader.Error());
  if (!reader.TopIsArray()) return tu::Fail("an export chunk is not a JSON array");
  return {};
}

VendorResult ProcessIntegration(const VendorCall& call) {
  // The temporary Options lives until the call returns, which is as long as Export refers to it.
  return ProcessIntegration(call, Options{});
}

VendorResult ProcessIntegration(const VendorCall& call, const Options& options) {
  const storage::TenableIOConfiguration& cfg = call.policy.TenableIO;
  if (cfg.AccessKey.empty() || cfg.SecretKey.empty())
    return {false, tu::Failf("missing TenableIO Access Key or Secret Key for policy: {}",
                             call.policy.Name)};
  // Debug output is on if either the policy or the run asks for it.
  auto client = GetClient(cfg.ClientDebug || call.settings.debug, cfg.IgnoreTLS, BaseURL(options),
                          call.settings.timeouts, call.settings.retry);
  if (!client)
    return {false, tu::Wrap("get TenableIO client", client.error().Wrap("getting client"))};

  auto body = GetVulnPostBodyForTenableIO(cfg, call.settings.now);
  if (!body)
    return {false, tu::Wrap("initiating export for TenableIO",
                            body.error().Wrap("generating Tenable Post body"))};
  Export exp(*client, cfg, options);
  auto id = exp.Initiate(std::move(*body));
  if (!id) return {false, tu::Wrap("initiating export for TenableIO", id.error())};

  // Collects the rows of all chunks; on any error below it is dropped with the function's return.
  VulnMerger hosts;
  auto status = exp.WaitFinished(*id);
  if (!status) return {false, tu::Wrap("query vulns", status.error())};
  if (auto chunks = exp.Chunks(*id, *status, hosts); !chunks)
    return {false, tu::Wrap("query vulns", chunks.error().Wrap("exporting chunks for TenableIO"))};

  // Without hosts the writer is not called, but the run still succeeds.
  if (hosts.HostCount() > 0) {
    if (auto written = ProcessMergedCVEData(call.details, "", "", std::move(hosts)); !written)
      return {false, tu::Wrap("process TenableIO CVE data", written.error())};
  }
  // A failed cleanup is logged and does not turn a completed run into a failure.
  if (auto cleaned = helpers::CacheCleanup({cfg.FileName}, call.details.Vars.Dir); !cleaned)
    helpers::LogError("cleaning up old filename", cleaned.error());
  return {true, {}};
}

}  // namespace integrations::tenableio
